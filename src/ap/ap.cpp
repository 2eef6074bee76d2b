#include "ap.h"

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "ap_err.h"
#include "ap_event.h"
#include "ap_job.h"
#include "ap_ledger.h"
#include "ap_link.h"
#include "ap_long.h"
#include "ap_out.h"
#include "ap_report.h"
#include "ap_select.h"
#include "audio.h"
#include "boot.h"
#include "trace.h"

#define AP_BANNER    AP_TOOL_NAME " " AP_TOOL_VERSION
#define AP_OPTSTRING "-m:t:hcp:b:f:a:rv:l"

static arg_option_t             arg_option;
static int                      ap_exit_code = AP_EXIT_OK;
static std::vector<std::string> ap_words;            // the command line after the program's name, for the ledger
static bool                     ap_job_ran = false;  // a job was started: a refused command line keeps no ledger line

// The second word of a long option whose argument is two words, taken off
// the command line; nullptr for any other option or when none is left.
static const char *apTakeSecondWord(int opt, int argc, char **argv)
{
  uint32_t             count;
  const ap_long_opt_t *p_tbl = apLongTable(&count);

  if (opt < AP_LONG_BASE || !p_tbl[opt - AP_LONG_BASE].is_two || optind >= argc)
  {
    return nullptr;
  }
  return argv[optind++];
}

// Runs getopt_long over the command line once without a word on any
// stream, to learn before the banner whether a machine-readable mode was
// chosen. The words are not reordered (the option string starts with '-').
void apPreParse(int argc, char **argv)
{
  uint32_t                   count;
  const ap_long_opt_t       *p_tbl = apLongTable(&count);
  std::vector<struct option> opts(count + 1);
  int                        opt;

  apLongOptions(opts.data());
  arg_option.is_quiet = false;
  arg_option.is_json  = false;
  opterr              = 0;
  optind              = 0;
  while ((opt = getopt_long(argc, argv, AP_OPTSTRING, opts.data(), nullptr)) != -1)
  {
    if (opt >= AP_LONG_BASE && p_tbl[opt - AP_LONG_BASE].is_quiet)
    {
      arg_option.is_quiet = true;
    }
    if (opt >= AP_LONG_BASE && apLongIsJson((uint32_t)(opt - AP_LONG_BASE)))
    {
      arg_option.is_json = true;
    }
    apTakeSecondWord(opt, argc, argv);
  }
  opterr = 1;
  optind = 0;
}

// An echo of a taken option; a machine-readable mode prints none.
static void apEcho(const char *fmt, ...)
{
  va_list args;

  if (arg_option.is_quiet)
  {
    return;
  }
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
}

void apInit(void)
{
  if (!arg_option.is_quiet)
  {
    printf("%s\n\n", AP_BANNER);
  }

  arg_option.mode     = MODE_DOWN;
  arg_option.is_udp   = false;
  arg_option.is_audio = false;
}

// The run report's job and the steps its run has, for a job that keeps one;
// with --json the record is kept for the result event, file or not.
static void apReportJob(const ap_job_t *p_job, bool is_run)
{
  if (p_job != nullptr && (p_job->takes & AP_JOB_BIT(AP_JOB_OPT_REPORT)) != 0)
  {
    if (apEventIsOn() && is_run)
    {
      reportKeep();
    }
    reportSetJob(p_job->report_job, apJobReportSteps(p_job, &arg_option));
  }
}

// The serial port a run on one board opens, and what the port list shows
// of it, for its report (and so its ledger line): the record -p was read
// into, which holds a USB selector's find.
static void apNotePort(void)
{
  const ap_addr_ident_t *p_ident = &arg_option.addr.ident;

  if (!reportIsOn() || arg_option.addr.kind != AP_ADDR_SERIAL || arg_option.addr.path[0] == 0)
  {
    return;
  }
  apSelectIdentifyAddr(&arg_option.addr);
  if (!p_ident->is_usb)
  {
    reportSetSerialPort(arg_option.addr.path, nullptr, nullptr, nullptr);
    return;
  }
  reportSetSerialPort(arg_option.addr.path, p_ident->vid_pid, p_ident->serial[0] != 0 ? p_ident->serial : nullptr,
                      p_ident->location[0] != 0 ? p_ident->location : nullptr);
}

// Whether the run keeps its own ledger line: a job that ran and keeps a run
// report, whose line is made from it (a run of many boards keeps one per
// board, and the jobs that flash no board refuse --ledger).
static bool apIsLedgerRun(void)
{
  return ap_job_ran && ledgerIsOn() && apJobKeepsReport(apJobOf(&arg_option));
}

// The run the failure hints fit: its job, its link and the board it names.
static void apErrRun(const arg_option_t *p_opt)
{
  ap_err_run_t run       = {};
  char         board[32] = "";

  const ap_control_t *p_ctl = &p_opt->control;

  // --jump with --skip-same is the download's own jump.
  run.job        = p_opt->is_audio                                   ? AP_ERR_JOB_STREAM
                   : p_opt->is_info                                  ? AP_ERR_JOB_INFO
                   : p_opt->p_read != nullptr && p_opt->has_read_raw ? AP_ERR_JOB_READ_RAW
                   : p_opt->p_read != nullptr                        ? AP_ERR_JOB_READ
                   : p_opt->p_compare != nullptr                     ? AP_ERR_JOB_COMPARE
                   : p_ctl->is_erase && p_ctl->erase_len != 0        ? AP_ERR_JOB_ERASE_LEN
                   : p_ctl->is_erase                                 ? AP_ERR_JOB_ERASE
                   : p_ctl->is_jump && !p_opt->is_skip_same          ? AP_ERR_JOB_JUMP
                                                                     : AP_ERR_JOB_DOWNLOAD;
  run.is_udp     = p_opt->is_audio ? p_opt->addr.kind != AP_ADDR_SERIAL : p_opt->is_udp;
  run.in_boards  = p_opt->p_boards != nullptr;
  run.peer       = p_opt->is_audio ? audioPeer : apLinkPeer;
  run.in_watch   = p_opt->is_watch;
  run.is_dry_run = p_ctl->is_dry_run;
  if (p_opt->addr.kind == AP_ADDR_BOARD)
  {
    apAddrIpText(&p_opt->addr, board, sizeof(board));
    snprintf(board + strlen(board), sizeof(board) - strlen(board), ":%u", (unsigned)p_opt->addr.port);
    run.p_board = board;
  }
  apErrSetRun(&run);
}

void apMain(int argc, char **argv)
{
  // Before a word is printed: with --json, standard output is the events'.
  bool            is_taken = !arg_option.is_json || apEventOpen();
  bool            is_run;
  const ap_job_t *p_job;

  ap_words.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  is_run = apGetOption(argc, argv);
  p_job  = apJobOf(&arg_option);
  if (is_run && !is_taken)
  {
    ap_exit_code = AP_EXIT_FAIL;
    is_run       = false;
  }

  // Only a job that runs gets a trace and a report. Their files are
  // created here, before any link opens: a file that cannot be created
  // stops the run before anything is sent.
  if (is_run && !apLongOpenFiles(&arg_option))
  {
    // A report or a ledger that the job keeps none of is the command
    // line's fault (apRefuse said it); a file that cannot be made is not.
    ap_exit_code = apIsRefused() ? AP_EXIT_REFUSED : AP_EXIT_FAIL;
    is_run       = false;
  }
  apReportJob(p_job, is_run);
  apErrRun(&arg_option);
  // A command line that runs a job has passed apJobCheck: one row is its.
  if (is_run)
  {
    apEventStart(p_job->p_name, &arg_option, argc, argv);
    apNotePort();
    ap_job_ran = true;
    if (!p_job->run(&arg_option))
    {
      ap_exit_code = AP_EXIT_FAIL;
    }
  }
  apExit();
}

arg_option_t *apGetArgOption(void)
{
  return &arg_option;
}

void apSetExitCode(int exit_code)
{
  ap_exit_code = exit_code;
}

// Copies at most 127 characters; a cut name is refused, so no job runs on it.
static void apCopyArg(char *p_dst, const char *p_src, const char *p_opt)
{
  size_t len = strlen(p_src);

  strncpy(p_dst, p_src, AP_ARG_STR_MAX - 1);
  p_dst[AP_ARG_STR_MAX - 1] = 0;
  if (len > AP_ARG_STR_MAX - 1)
  {
    apRefuse("%s argument is %u characters long, more than %d: not used: no job runs", p_opt, (unsigned)len,
             AP_ARG_STR_MAX - 1);
  }
}

// A word an option does not take: a typo must not pick another mode, type
// or rate (a mistyped -m audio used to flash the WAV file). No job runs.
static void apRefuseWord(const char *p_opt, const char *p_arg, const char *p_accepted)
{
  apRefuse("%s \"%s\" not taken; accepted: %s: no job runs", p_opt, p_arg, p_accepted);
}

// A whole number with nothing after it: decimal, hexadecimal after "0x",
// octal after a leading "0"; above 0 and within 32 bits.
static bool apParseBaud(const char *p_arg, uint32_t *p_baud)
{
  const char *p_digit = p_arg;
  uint32_t    base    = 10;
  uint64_t    value   = 0;

  if (p_arg[0] == '0' && (p_arg[1] == 'x' || p_arg[1] == 'X'))
  {
    base    = 16;
    p_digit = p_arg + 2;
  }
  else if (p_arg[0] == '0' && p_arg[1] != 0)
  {
    base    = 8;
    p_digit = p_arg + 1;
  }
  if (*p_digit == 0)
  {
    return false;
  }
  for (; *p_digit != 0; p_digit++)
  {
    const char *p_at  = strchr("0123456789abcdef", tolower((unsigned char)*p_digit));
    uint32_t    digit = p_at != nullptr ? (uint32_t)(p_at - "0123456789abcdef") : base;

    if (digit >= base || (value = value * base + digit) > UINT32_MAX)
    {
      return false;
    }
  }
  *p_baud = (uint32_t)value;
  return value != 0;
}

static void apTakeMode(const char *p_arg)
{
  if (strncmp(p_arg, "udp", 3) == 0)
  {
    arg_option.is_udp       = true;
    arg_option.tx_block_len = 1024;
    apEcho("-m udp\n");
  }
  else if (strncmp(p_arg, "audio", 5) == 0)
  {
    arg_option.is_audio = true;
    apEcho("-m audio\n");
  }
  else if (strncmp(p_arg, "uart", 4) == 0)
  {
    apEcho("-m uart\n");
  }
  else
  {
    apRefuseWord("-m", p_arg, "udp, audio, uart (or a word beginning with one of them)");
  }
}

static bool apTakeOption(int opt, char *p_arg)
{
  switch (opt)
  {
    case 'm':
      apTakeMode(p_arg);
      break;

    case 't':
      if (strncmp(p_arg, "sai", 3) != 0 && strncmp(p_arg, "i2s", 3) != 0)
      {
        apRefuseWord("-t", p_arg, "i2s, sai (or a word beginning with one of them)");
        break;
      }
      arg_option.type = (strncmp(p_arg, "sai", 3) == 0) ? 1 : 0;
      apEcho(arg_option.type == 1 ? "-t sai\n" : "-t i2s\n");
      break;

    case 'h':
      apShowHelp();
      return false;

    case 'c':
      arg_option.mode = MODE_CLI;
      break;

    case 'p':
      apCopyArg(arg_option.port_str, p_arg, "-p");
      arg_option.arg_bits |= ARG_OPTION_PORT;
      apEcho("-p %s\n", arg_option.port_str);
      break;

    case 'b':
      if (!apParseBaud(p_arg, &arg_option.port_baud))
      {
        apRefuseWord("-b", p_arg, "a whole number above 0: decimal, 0x hexadecimal or octal after a leading 0");
        break;
      }
      arg_option.arg_bits |= ARG_OPTION_BAUD;
      apEcho("-b %d\n", (int)arg_option.port_baud);
      break;

    case 'f':
      apCopyArg(arg_option.file_str, p_arg, "-f");
      arg_option.arg_bits |= ARG_OPTION_FILE;
      apEcho("-f %s\n", arg_option.file_str);
      break;

    case 'r':
      arg_option.run_fw = true;
      apEcho("-r 1\n");
      break;

    case 'a':
    case 'v':
    case 'l':
      break;

    default:
      apEcho("Unknown\n");
      break;
  }
  return true;
}

// -a and -v take the next word and ignore it: "-v -p COM3" loses "-p", and
// COM3 is then a word no option takes. Where the word taken looks like an
// option, the parse keeps what to say: at its end when nothing was refused,
// or in the refusal of the word that follows it.
typedef struct
{
  char text[AP_ARG_STR_MAX + 96];
  int  next_at;  // the index of the word after the one taken; 0: none taken
} ap_swallow_t;

static ap_swallow_t ap_swallow;

static void apNoteSwallowed(int opt, int argc, char **argv)
{
  if ((opt != 'a' && opt != 'v') || optarg == nullptr || optind < 1 || optind > argc ||
      optarg != argv[optind - 1] || optarg[0] != '-')
  {
    return;
  }
  snprintf(ap_swallow.text, sizeof(ap_swallow.text),
           "-%c takes the next word and ignores it: \"%s\" was taken by -%c, not read as an option", opt, optarg, opt);
  ap_swallow.next_at = optind;
}

// The short options as a refusal names them, and each one's value.
#define AP_SHORT_ACCEPTED \
  "-p PORT, -b BAUD, -f FILE, -m MODE, -t TYPE, -h, -a WORD, -c, -l, -r, -v WORD, and the long options of --help"

static const char *apShortValue(int letter)
{
  switch (letter)
  {
    case 'm':
      return "-m udp, -m audio or -m uart";
    case 't':
      return "-t i2s or -t sai";
    case 'p':
      return "-p PORT (a serial port, or an address with -m udp)";
    case 'b':
      return "-b BAUD";
    case 'f':
      return "-f FILE";
    default:
      return letter == 'a' ? "-a WORD (the word is ignored)" : "-v WORD (the word is ignored)";
  }
}

// An option getopt did not take: a letter or a long name it does not know,
// or one whose value is missing (or, for a long option, given when it
// takes none). p_word is the word it stood in. "Unknown" stays the
// transcript's line for it.
static void apRefuseOption(const char *p_word)
{
  uint32_t             count;
  const ap_long_opt_t *p_tbl = apLongTable(&count);

  apEcho("Unknown\n");
  if (strncmp(p_word, "--", 2) == 0 && optopt >= AP_LONG_BASE && (uint32_t)(optopt - AP_LONG_BASE) < count)
  {
    const ap_long_opt_t *p_row = &p_tbl[optopt - AP_LONG_BASE];
    if (p_row->arg_name != nullptr)
    {
      apRefuse("%s: not taken: it needs its value: --%s %s: no job runs", p_word, p_row->name, p_row->arg_name);
    }
    else
    {
      apRefuse("%s: not taken: --%s takes no value: no job runs", p_word, p_row->name);
    }
    return;
  }
  if (strncmp(p_word, "--", 2) == 0 || optopt == 0)
  {
    apRefuse("%s: not taken: no such option (an abbreviation must name one only); accepted: the long options of "
             "--help: no job runs",
             p_word);
    return;
  }
  const char *p_at = optopt != ':' ? strchr(&AP_OPTSTRING[1], optopt) : nullptr;
  char        letter[8];
  unsigned    code = (unsigned char)optopt;
  snprintf(letter, sizeof(letter), isprint((int)code) ? "-%c" : "-\\x%02X", code);
  if (p_at != nullptr && p_at[1] == ':')
  {
    apRefuse("%s: not taken: it needs its value: %s: no job runs", letter, apShortValue(optopt));
  }
  else if (strcmp(p_word, letter) == 0)
  {
    apRefuse("%s: not taken: no such option; accepted: " AP_SHORT_ACCEPTED ": no job runs", letter);
  }
  else
  {
    apRefuse("%s (in \"%s\"): not taken: no such option; accepted: " AP_SHORT_ACCEPTED ": no job runs", letter,
             p_word);
  }
}

// A word that is not an option and no option took as its value: a file
// name without -f, a port without -p, a value cut off its option. at is
// its index.
static void apRefuseStray(const char *p_word, int at)
{
  if (at == ap_swallow.next_at)
  {
    apRefuse("\"%s\": not taken: no option takes it (%s): no job runs", p_word, ap_swallow.text);
    return;
  }
  apRefuse("\"%s\": not taken: no option takes it; an option's value goes right after it (-p PORT, -f FILE): no job "
           "runs",
           p_word);
}

// A reset line is a serial port's: a UDP board has none to pulse. (A list
// of boards is told for each of its boards.)
static bool apTakeLines(void)
{
  const ap_control_t *p_ctl   = &arg_option.control;
  bool                is_line = p_ctl->reset.line != AP_LINE_NONE || p_ctl->after_reset.line != AP_LINE_NONE;

  if (!is_line || arg_option.p_boards != nullptr || arg_option.addr.kind == AP_ADDR_SERIAL ||
      arg_option.addr.kind == AP_ADDR_USB)
  {
    return true;
  }
  apRefuse("--%s pulses a modem line of a serial port: a board over UDP has none: no job runs",
           p_ctl->reset.line != AP_LINE_NONE ? "reset" : "after-reset");
  return false;
}

// Decides what -p means for the job about to run, in the forms the jobs
// given read it in. A text that is not one of the accepted forms is refused
// here, before anything is opened or sent: a mistyped address must never
// become a broadcast that any board answers.
static bool apTakeAddress(void)
{
  const char   *p_text = (arg_option.arg_bits & ARG_OPTION_PORT) != 0 ? arg_option.port_str : nullptr;
  ap_addr_use_t use;

  if (!apJobAddrUse(&arg_option, &use))
  {
    // A job that opens no link: -p means nothing to it.
    memset(&arg_option.addr, 0, sizeof(arg_option.addr));
    arg_option.addr.kind = AP_ADDR_SERIAL;
    return true;
  }
  if (!apAddrClassify(p_text, use, &arg_option.addr))
  {
    apRefuse("-p \"%s\" not taken: %s; accepted: %s: no job runs", arg_option.port_str, arg_option.addr.why,
             apAddrForms(use));
    return false;
  }
  if (!apTakeLines())
  {
    return false;
  }
  // The port a USB selector names is found now, once, before anything is
  // opened: every job and transport reads the record it leaves. The -p
  // echo stays as typed; the port found goes to standard error. A selector
  // that finds no one port is the run's failure, not the command line's.
  return arg_option.addr.kind != AP_ADDR_USB || apSelectResolve(&arg_option.addr, "-p", arg_option.port_str, nullptr);
}

// Reads the words one by one, in place: the option string's leading '-'
// hands every word that is not an option back where it stands (as 1),
// whatever the environment says about argument order. False when -h asked
// for the help.
static bool apReadWords(int argc, char **argv)
{
  uint32_t long_count;
  bool     ret     = true;
  bool     refused = false;
  apLongTable(&long_count);
  std::vector<struct option> long_opts(long_count + 1);

  apLongOptions(long_opts.data());
  // getopt's own diagnostics would be a second line: the refusals say it.
  opterr = 0;
  while (true)
  {
    // The word getopt reads next; in a cluster of letters, the cluster's.
    int at  = optind > 0 ? optind : 1;
    int opt = getopt_long(argc, argv, AP_OPTSTRING, long_opts.data(), nullptr);

    if (opt == -1)
    {
      break;
    }
    const char *p_word = at < argc ? argv[at] : "";
    if (opt >= AP_LONG_BASE)
    {
      refused = !apLongTake((uint32_t)(opt - AP_LONG_BASE), optarg, apTakeSecondWord(opt, argc, argv), &arg_option) ||
                refused;
    }
    else if (opt == '?')
    {
      apRefuseOption(p_word);
    }
    else if (opt == 1)
    {
      apRefuseStray(optarg, at);
    }
    else
    {
      apNoteSwallowed(opt, argc, argv);
      ret = apTakeOption(opt, optarg) && ret;
    }
  }
  opterr = 1;
  // Words after "--" are no option's either.
  if (optind < argc)
  {
    apRefuse("\"%s\": not taken: no option reads the words after \"--\": no job runs", argv[optind]);
  }
  // A long option refused without its line is refused all the same.
  if (refused && !apIsRefused())
  {
    apRefuse("the command line was refused: no job runs");
  }
  return ret;
}

bool apGetOption(int argc, char **argv)
{
  bool ret;

  apRefuseReset();  // a refusal belongs to the command line it came from
  ap_swallow.next_at = 0;
  apLongClear(&arg_option);
  arg_option.run_fw       = true;
  arg_option.arg_bits     = 0;
  arg_option.port_baud    = 19200;
  arg_option.tx_block_len = 256;

  ret = apReadWords(argc, argv);

  // Whatever the link's default, a block size given is the one used.
  if (arg_option.block_size != 0)
  {
    arg_option.tx_block_len = arg_option.block_size;
  }

  // Each board of a list has its own address: none is made up for them.
  if (arg_option.is_udp && arg_option.p_boards == nullptr && (arg_option.arg_bits & ARG_OPTION_PORT) == 0)
  {
    strcpy(arg_option.port_str, "255.255.255.255");
    arg_option.arg_bits |= ARG_OPTION_PORT;
    apEcho("-p %s\n", arg_option.port_str);
  }

  if (argc == 1)
  {
    apShowHelp();
    ret = false;
  }

  if (arg_option.is_help)
  {
    apShowHelp();
    apLongShowHelp();
    ret = false;
  }
  else if (arg_option.is_version)
  {
    apOutPrintf("%s\n", AP_BANNER);
    ret = false;
  }

  // Only for a job that would run: help and version print and end. A USB
  // selector that finds no one port stops the run as a failure (status 1).
  if (ret && !apIsRefused() && apJobCheck(&arg_option) && !apTakeAddress() && !apIsRefused())
  {
    ap_exit_code = AP_EXIT_FAIL;
    ret          = false;
  }
  // A word taken by -a or -v is told when nothing else was.
  if (ap_swallow.next_at != 0 && !apIsRefused())
  {
    apWarn("%s\n", ap_swallow.text);
  }
  if (apIsRefused())
  {
    ap_exit_code = AP_EXIT_REFUSED;
    ret          = false;
  }
  return ret;
}

void apShowHelp(void)
{
  printf("zorv-ovik-loader [-m udp] -p com1 -f fw.bin\n");
  printf("            -h : help\n");
  printf("            -m : udp \n");
  printf("                 uart \n");
  printf("                 audio \n");
  printf("            -p : com port\n");
  printf("                 udp\n");
  printf("                 192.168.0.10\n");
  printf("            -t : i2s\n");
  printf("                 sai\n");
  printf("            -b 19200: baud\n");
  printf("            -f fw.bin: firmware\n");
}

// A job whose result is its output: a line lost is the result lost.
static bool apIsResultOutput(const arg_option_t *p_opt)
{
  return p_opt->is_version || p_opt->is_list_ports || p_opt->is_scan || p_opt->is_info ||
         p_opt->p_ledger_check != nullptr;
}

void apExit(void)
{
  int status;

  if (!arg_option.is_quiet)
  {
    printf("\n");
  }
  bootDeInit();
  audioDeInit();
  for (uint8_t ch = 0; ch < HW_UART_MAX_CH; ch++)
  {
    uartClose(ch);
  }
  status = bspIsAborted() ? AP_EXIT_SIGNAL_BASE + bspAbortSignal() : ap_exit_code;
  if (apIsResultOutput(&arg_option) && !apOutIsWhole())
  {
    fprintf(stderr, "standard output: the result was not written whole: %s\n", strerror(errno));
    status = status == AP_EXIT_OK ? AP_EXIT_FAIL : status;
  }
  // Whatever a job concluded, a run whose answers came out of step has not
  // shown what it claims.
  if (status == AP_EXIT_OK && (!bootIsInStep() || !audioIsInStep()))
  {
    fprintf(stderr, "the board's answers were out of step with the requests: the run cannot pass\n");
    status = AP_EXIT_FAIL;
  }
  // The links are closed: no thread writes to the trace any more. A trace
  // with a hole is no record of the run: it fails the run as a report does.
  if (!traceClose())
  {
    fprintf(stderr, "--trace %s: not written whole: %s\n", arg_option.p_trace, strerror(errno));
    status = status == AP_EXIT_OK ? AP_EXIT_FAIL : status;
  }
  // The ledger's line first: a line that could not be kept fails the run,
  // which its report then says.
  if (apIsLedgerRun())
  {
    ledger_run_t run = {};

    run.options = ap_words;
    run.report  = arg_option.p_report != nullptr ? arg_option.p_report : "";
    if (!ledgerAppend(reportText(status), status, run) && status == AP_EXIT_OK)
    {
      status = AP_EXIT_FAIL;
    }
  }
  // A run whose record could not be kept does not pass.
  if (!reportWrite(status) && status == AP_EXIT_OK)
  {
    status = AP_EXIT_FAIL;
  }
  // The last event: nothing the run can still change comes after it.
  status = apEventResult(status);
  if (!arg_option.is_quiet)
  {
    printf("\nexit\n");
  }
  exit(status);
}
