/*
 * Turns long options into fields of arg_option_t and, once the whole command line is known, opens
 * the files they name. Row order in the table ties the steps together: apLongOptions gives
 * getopt_long each row's index plus AP_LONG_BASE, and apLongTake switches on that index to set a
 * flag or hand the argument to a checker. A checker that rejects its argument tells why through
 * apRefuse, whose one flag is shared by the whole parse, and returns false. A parse therefore
 * needs apRefuseReset and apLongClear before its first apLongTake, and apLongOpenFiles after its
 * last, because the file checks depend on how the options combine.
 */
#include "ap_long.h"

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ap_file.h"
#include "ap_image_check.h"
#include "ap_job.h"
#include "ap_ledger.h"
#include "ap_report.h"
#include "trace.h"

// The order here must be the order of the table's rows: a value inserted in only one of the two
// makes every later option act as its neighbour. AP_LONG_COUNT_OPT is the --count option, while
// the number of rows is the macro AP_LONG_COUNT.
enum
{
  AP_LONG_HELP,
  AP_LONG_VERSION,
  AP_LONG_SCAN,
  AP_LONG_WAIT,
  AP_LONG_LIST_PORTS,
  AP_LONG_BOARDS,
  AP_LONG_JOBS,
  AP_LONG_LOG_DIR,
  AP_LONG_TRACE,
  AP_LONG_TRACE_ALL,
  AP_LONG_REPORT,
  AP_LONG_FORCE,
  AP_LONG_IMAGE_CHECK,
  AP_LONG_INFO,
  AP_LONG_READ,
  AP_LONG_READ_RAW,
  AP_LONG_COMPARE,
  AP_LONG_READ_BACK,
  AP_LONG_SKIP_SAME,
  AP_LONG_CONFIRM_BOOT,
  AP_LONG_JUMP,
  AP_LONG_ERASE,
  AP_LONG_YES,
  AP_LONG_ERASE_LEN,
  AP_LONG_DRY_RUN,
  AP_LONG_RESET,
  AP_LONG_RESET_MS,
  AP_LONG_AFTER_RESET,
  AP_LONG_BLOCK_SIZE,
  AP_LONG_JSON,
  AP_LONG_LEDGER,
  AP_LONG_LEDGER_CHECK,
  AP_LONG_WATCH,
  AP_LONG_COUNT_OPT,
};

// Indexed by the enumeration above.
// clang-format off
static const ap_long_opt_t ap_long_tbl[] = {
  {"help",    nullptr, true, "this help, then exit"},
  {"version", nullptr, true, "print the name and version, then exit"},
  {"scan",    nullptr, true, "list the boards that answer on UDP (-p: a subnet or one board), then exit"},
  {"wait",    "MS",    false, "how long answers are collected, 1 to 60000 ms (--scan: 1000; a broadcast after its first: 300)"},
  {"list-ports", nullptr, true, "list serial ports, then exit (name driver VID:PID vendor product serial by-id location)"},
  {"boards",  "LIST",  true,  "flash each board of LIST at once (ports, addresses, scan); a summary line each"},
  {"jobs",    "N",     false, "with --boards: at most N boards at once, 1 to 256 (default: all)"},
  {"log-dir", "DIR",   false, "with --boards: folder of the logs and reports (default: zov-boards-<UTC time>)"},
  {"trace",     "FILE",  false, "a line per packet and link event to FILE (-: stderr)"},
  {"trace-all", nullptr, false, "with --trace: every data byte, not the first 32"},
  {"report",    "FILE",  false, "a JSON record of the download or stream to FILE when it ends (not -)"},
  {"force",     nullptr, false, "flash a raw image that has no version record at offset 1024"},
  {"image-check", "SIZE:CRC", false, "send nothing unless the image has SIZE bytes and CRC-16 CRC (--boards sets it)"},
  {"info",      nullptr, true,  "read the board's mode and version records: one line as --scan prints, then exit"},
  {"read",      "FILE",  false, "save the image the board holds to FILE, checked against its tag (--boards: a folder)"},
  {"read-raw",  "START LEN", false, "with --read: save LEN bytes from address START as they stand, without a tag",
   true},
  {"compare",   "FILE",  false, "compare the board's image and tag with FILE (as -f takes it); nothing is written"},
  {"read-back", nullptr, false, "with a download: read back what was written before verify and update"},
  {"skip-same", nullptr, false, "with a download: write nothing when the board's bytes, read back, are this image"},
  {"confirm-boot", nullptr, false, "after the update (or jump): wait for the board to run this image's firmware "
   "(default 10 s)", false, "SECONDS"},
  {"jump",      nullptr, false, "start the firmware the board holds (alone, or after --compare, --skip-same)"},
  {"erase",     nullptr, false, "erase the board's tag block and the image its tag names (needs --yes)"},
  {"yes",       nullptr, false, "with --erase: the board's firmware is to be erased"},
  {"erase-len", "N",     false, "with --erase: erase N bytes from address 0 instead (at least 1024)"},
  {"dry-run",   nullptr, false, "send nothing that changes the board; say what would be written where"},
  {"reset",     "LINE",  false, "serial: pulse LINE (dtr, rts, dtr-rts; ! inverts) into the bootloader first"},
  {"reset-ms",  "N",     false, "with --reset, --after-reset: hold the reset N ms, 1 to 10000 (default 100)"},
  {"after-reset", "LINE", false, "serial: pulse LINE after the update to start the firmware"},
  {"block-size", "N",   false, "with a download: image bytes per write, 16 to 1024 (default 256 serial, 1024 UDP)"},
  {"json",      nullptr, true,  "JSON Lines of the run's events on standard output instead of the transcript"},
  {"ledger",    "FILE",  false, "append a JSON line per board per run to FILE, each chained to the one before"},
  {"ledger-check", "FILE", true, "check FILE's chain of lines: the count and intact, or the first line that breaks it"},
  {"watch",     nullptr, true,  "with --boards: flash each board as it is plugged into its slot, until Ctrl-C"},
  {"count",     "N",     false, "with --watch: end once N boards were flashed, 1 to 1000000"},
};
// clang-format on

#define AP_LONG_COUNT (sizeof(ap_long_tbl) / sizeof(ap_long_tbl[0]))

// Set by the first refusal and cleared only by apRefuseReset. It is plain static state without a
// lock, so refusals belong to one thread.
static bool ap_refused = false;

// The line break is added here, so a caller's format ends without one. A later refusal prints
// nothing but still counts: its caller returns false all the same.
void apRefuse(const char *fmt, ...)
{
  va_list args;

  // One mistake, one line: a script or a person reads the first.
  if (ap_refused)
  {
    return;
  }
  ap_refused = true;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fputc('\n', stderr);
}

// Without this call before a second parse in the same process, that parse would start out as
// refused and its own mistake would go untold.
void apRefuseReset(void)
{
  ap_refused = false;
}

bool apIsRefused(void)
{
  return ap_refused;
}

// The rows are static and belong to this module: the caller neither frees nor changes them, and
// may keep the pointer.
const ap_long_opt_t *apLongTable(uint32_t *p_count)
{
  *p_count = AP_LONG_COUNT;
  return ap_long_tbl;
}

bool apLongIsJson(uint32_t index)
{
  return index == AP_LONG_JSON;
}

// The values start at 0x100, above any single character, so a long option cannot be mistaken for a
// short one: row 1, --version, comes back as 0x101.
void apLongOptions(struct option *p_opts)
{
  for (uint32_t i = 0; i < AP_LONG_COUNT; i++)
  {
    p_opts[i].name    = ap_long_tbl[i].name;
    // A two-word option is declared with one required argument, since getopt_long knows no other
    // kind: it delivers START only, and the caller has to fetch LEN from the command line and pass
    // it as p_arg2.
    p_opts[i].has_arg = ap_long_tbl[i].arg_name != nullptr
                          ? required_argument
                          : (ap_long_tbl[i].opt_arg != nullptr ? optional_argument : no_argument);
    // With a null flag getopt_long returns val; otherwise it would store val through the pointer
    // and return 0.
    p_opts[i].flag    = nullptr;
    p_opts[i].val     = (int)(AP_LONG_BASE + i);
  }
  // getopt_long finds the end of the array by this zero row, which is why the array needs one
  // element more than the table.
  p_opts[AP_LONG_COUNT] = {nullptr, 0, nullptr, 0};
}

// A decimal count of milliseconds from 1 to 60000, nothing else.
static bool apLongTakeWait(const char *p_arg, arg_option_t *p_opt)
{
  size_t len = strlen(p_arg);

  // The order of the tests matters: atol runs only on one to five digits, so it cannot overflow
  // and never sees a sign, a space or trailing text. Leading zeros count towards the length: 00300
  // is taken as 300, while 000300 is refused.
  if (len == 0 || len > 5 || strspn(p_arg, "0123456789") != len || atol(p_arg) < SCAN_WAIT_MIN_MS ||
      atol(p_arg) > SCAN_WAIT_MAX_MS)
  {
    apRefuse("--wait %s: not taken: a number of milliseconds from %d to %d: no job runs", p_arg, SCAN_WAIT_MIN_MS,
             SCAN_WAIT_MAX_MS);
    return false;
  }
  p_opt->wait_ms = (uint32_t)atol(p_arg);
  return true;
}

// A decimal count of boards from 1 to BOARDS_JOBS_MAX, nothing else.
static bool apLongTakeJobs(const char *p_arg, arg_option_t *p_opt)
{
  size_t len = strlen(p_arg);

  // Three digits keep atol at 999 or less, and the upper bound then decides: 256 passes and 257 is
  // refused.
  if (len == 0 || len > 3 || strspn(p_arg, "0123456789") != len || atol(p_arg) < 1 || atol(p_arg) > BOARDS_JOBS_MAX)
  {
    apRefuse("--jobs %s: not taken: a number of boards from 1 to %d: no job runs", p_arg, BOARDS_JOBS_MAX);
    return false;
  }
  p_opt->jobs = (uint32_t)atol(p_arg);
  return true;
}

// A decimal count of bytes from BLOCK_SIZE_MIN to BLOCK_SIZE_MAX, nothing else.
static bool apLongTakeBlockSize(const char *p_arg, arg_option_t *p_opt)
{
  size_t len = strlen(p_arg);

  // Digits only, so 0x100 is refused here although --read-raw and --erase-len take hexadecimal.
  if (len == 0 || len > 4 || strspn(p_arg, "0123456789") != len || atol(p_arg) < BLOCK_SIZE_MIN ||
      atol(p_arg) > BLOCK_SIZE_MAX)
  {
    apRefuse("--block-size %s: not taken: a number of bytes from %d to %d: no job runs", p_arg, BLOCK_SIZE_MIN,
             BLOCK_SIZE_MAX);
    return false;
  }
  p_opt->block_size = (uint32_t)atol(p_arg);
  return true;
}

// The image's size and CRC-16 as apImageText writes them.
static bool apLongTakeImageCheck(const char *p_arg, arg_option_t *p_opt)
{
  // The parser writes straight into the options, so image_check means something only while
  // has_image_check is true, and that is set after the parse succeeded.
  if (!apImageParse(p_arg, &p_opt->image_check))
  {
    apRefuse("--image-check %s: not taken: the image's bytes and CRC-16 as SIZE:0xCRC (65536:0x175F): no job runs",
             p_arg);
    return false;
  }
  p_opt->has_image_check = true;
  return true;
}

// A whole number of 32 bits, decimal or 0x hexadecimal, nothing after it.
static bool apLongNumber(const char *p_text, uint32_t *p_value)
{
  char              *p_end = nullptr;
  unsigned long long value;

  // strtoull would skip leading blanks and take a sign, turning -1 into a huge value; asking for a
  // digit first shuts both out. The null test serves a second word that the command line did not
  // supply. The cast keeps isdigit defined for bytes above 127.
  if (p_text == nullptr || !isdigit((unsigned char)p_text[0]))
  {
    return false;
  }
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would look like a failure.
  errno = 0;
  // The base is chosen here and not left to strtoull, whose automatic choice reads a leading zero
  // as octal: 010 is ten. A bare 0x converts only its 0 and stops at the x, so the end check below
  // refuses it.
  value = strtoull(p_text, &p_end, p_text[0] == '0' && (p_text[1] == 'x' || p_text[1] == 'X') ? 16 : 10);
  // The range test is separate because unsigned long long is wider than 32 bits: 4294967296
  // converts without an error and is refused only by it.
  if (errno != 0 || *p_end != 0 || value > UINT32_MAX)
  {
    return false;
  }
  *p_value = (uint32_t)value;
  return true;
}

// START and LEN of the range: LEN above 0, and the range within 32 bits.
static bool apLongTakeReadRaw(const char *p_start, const char *p_len, arg_option_t *p_opt)
{
  uint32_t start;
  uint32_t len;

  // Subtracting keeps the test itself from wrapping, which start + len could do. From START
  // 0xFFFFFF00 the largest LEN taken is 0xFF, so start + len still fits in 32 bits.
  if (!apLongNumber(p_start, &start) || !apLongNumber(p_len, &len) || len == 0 || len > UINT32_MAX - start)
  {
    // A missing LEN arrives as a null pointer, which must not reach %s, so a word is printed in
    // its place.
    apRefuse("--read-raw %s %s: not taken: START and LEN as numbers (decimal or 0x hexadecimal), LEN above 0, the "
             "range within 32 bits (--read-raw 0 0x10400): no job runs",
             p_start, p_len != nullptr ? p_len : "(missing)");
    return false;
  }
  // The three fields are set together, after both numbers passed: a refused range leaves the
  // options as they were.
  p_opt->has_read_raw   = true;
  p_opt->read_raw_start = start;
  p_opt->read_raw_len   = len;
  return true;
}

// --confirm-boot[=SECONDS]: whole seconds from 1 to CONFIRM_BOOT_MAX_S.
static bool apLongTakeConfirmBoot(const char *p_arg, arg_option_t *p_opt)
{
  // Stays in force when the option comes without =SECONDS, in which case p_arg is null. The value
  // can be joined only by the equals sign: in --confirm-boot 5 the 5 is a separate word and the
  // default applies.
  uint32_t seconds = CONFIRM_BOOT_DEFAULT_S;

  if (p_arg != nullptr && (!apLongNumber(p_arg, &seconds) || seconds < 1 || seconds > CONFIRM_BOOT_MAX_S))
  {
    apRefuse("--confirm-boot=%s: not taken: a number of seconds from 1 to %d: no job runs", p_arg, CONFIRM_BOOT_MAX_S);
    return false;
  }
  // Never 0 here, because 0 is how the jobs tell that no confirmation was asked for.
  p_opt->control.confirm_boot_s = seconds;
  return true;
}

// A number from min to max, decimal or 0x hexadecimal.
static bool apLongTakeRange(const char *p_name, const char *p_arg, uint32_t min, uint32_t max, const char *p_what,
                            uint32_t *p_value)
{
  uint32_t value;

  // Both bounds are inclusive, and p_value is written only after they hold, so a refusal keeps the
  // earlier value.
  if (!apLongNumber(p_arg, &value) || value < min || value > max)
  {
    apRefuse("--%s %s: not taken: %s from %u to %u: no job runs", p_name, p_arg, p_what, (unsigned)min,
             (unsigned)max);
    return false;
  }
  *p_value = value;
  return true;
}

// dtr, rts or dtr-rts, "!" before it for a reset active with the line
// released.
static bool apLongTakeLine(const char *p_name, const char *p_arg, ap_reset_t *p_reset)
{
  static const struct
  {
    const char *p_word;
    ap_line_t   line;
  } lines[]               = {{"dtr", AP_LINE_DTR}, {"rts", AP_LINE_RTS}, {"dtr-rts", AP_LINE_DTR_RTS}};
  // For !rts this gives is_inverted true and the word rts. Only one mark is stripped, so !!rts
  // matches no row; neither does an empty argument or a lone mark.
  bool        is_inverted = p_arg[0] == '!';
  const char *p_word      = p_arg + (is_inverted ? 1 : 0);

  for (const auto &row : lines)
  {
    // The whole word must match, in lower case; otherwise dtr would also match the start of
    // dtr-rts.
    if (strcmp(p_word, row.p_word) == 0)
    {
      p_reset->line        = row.line;
      p_reset->is_inverted = is_inverted;
      return true;
    }
  }
  apRefuse("--%s \"%s\" not taken; accepted: dtr, rts, dtr-rts, each with ! before it for a reset "
           "active while the line is released: no job runs",
           p_name, p_arg);
  return false;
}

// A decimal count of boards from 1 to WATCH_COUNT_MAX, nothing else.
static bool apLongTakeCount(const char *p_arg, arg_option_t *p_opt)
{
  size_t len = strlen(p_arg);

  // Seven digits are just enough for 1000000, the largest count the help text names, and the bound
  // then refuses 1000001 to 9999999.
  if (len == 0 || len > 7 || strspn(p_arg, "0123456789") != len || atol(p_arg) < 1 || atol(p_arg) > WATCH_COUNT_MAX)
  {
    apRefuse("--count %s: not taken: a number of boards from 1 to %d: no job runs", p_arg, WATCH_COUNT_MAX);
    return false;
  }
  p_opt->count = (uint32_t)atol(p_arg);
  return true;
}

// Stores the pointer and not a copy, so the command line's words must outlive the options. When an
// option is repeated, the last one given stands.
static bool apLongTakeText(const char *p_name, const char *p_arg, const char **pp_field)
{
  if (p_arg[0] == 0)
  {
    apRefuse("--%s: not taken: empty: no job runs", p_name);
    return false;
  }
  *pp_field = p_arg;
  return true;
}

// Zero in wait_ms, jobs, block_size and count means the option was not given, as their checkers
// refuse 0. The values of image_check and of the raw range are left stale, so they may be read
// only behind has_image_check and has_read_raw. A new option's field must be cleared here too, or
// it survives into the next parse.
void apLongClear(arg_option_t *p_opt)
{
  p_opt->is_help         = false;
  p_opt->is_version      = false;
  p_opt->p_trace         = nullptr;
  p_opt->is_trace_all    = false;
  p_opt->p_report        = nullptr;
  p_opt->is_scan         = false;
  p_opt->wait_ms         = 0;
  p_opt->is_list_ports   = false;
  p_opt->p_boards        = nullptr;
  p_opt->jobs            = 0;
  p_opt->p_log_dir       = nullptr;
  p_opt->is_force        = false;
  p_opt->has_image_check = false;
  p_opt->is_info         = false;
  p_opt->p_read          = nullptr;
  p_opt->has_read_raw    = false;
  p_opt->p_compare       = nullptr;
  p_opt->is_read_back    = false;
  p_opt->is_skip_same    = false;
  // Replaces the whole group with a fresh value, so a field added to ap_control_t needs no line of
  // its own here.
  p_opt->control         = ap_control_t();
  p_opt->block_size      = 0;
  p_opt->is_json         = false;
  p_opt->p_ledger        = nullptr;
  p_opt->p_ledger_check  = nullptr;
  p_opt->is_watch        = false;
  p_opt->count           = 0;
}

// The index is what getopt_long returned less AP_LONG_BASE. Options without an argument cannot
// fail and fall out to the common true; those with a checker return its verdict. Which options go
// together is not judged here, as later ones are not known yet.
bool apLongTake(uint32_t index, const char *p_arg, const char *p_arg2, arg_option_t *p_opt)
{
  switch (index)
  {
    case AP_LONG_HELP:
      p_opt->is_help = true;
      break;

    case AP_LONG_VERSION:
      p_opt->is_version = true;
      break;

    case AP_LONG_SCAN:
      p_opt->is_scan = true;
      break;

    case AP_LONG_WAIT:
      return apLongTakeWait(p_arg, p_opt);

    case AP_LONG_LIST_PORTS:
      p_opt->is_list_ports = true;
      break;

    case AP_LONG_BOARDS:
      return apLongTakeText("boards", p_arg, &p_opt->p_boards);

    case AP_LONG_JOBS:
      return apLongTakeJobs(p_arg, p_opt);

    case AP_LONG_LOG_DIR:
      return apLongTakeText("log-dir", p_arg, &p_opt->p_log_dir);

    // The files open once the whole command line is known (apLongOpenFiles).
    case AP_LONG_TRACE:
      p_opt->p_trace = p_arg;
      break;

    case AP_LONG_TRACE_ALL:
      p_opt->is_trace_all = true;
      break;

    case AP_LONG_REPORT:
      // "-" is standard error for a trace; a file of that name would
      // surprise whoever looks for the report.
      if (strcmp(p_arg, "-") == 0)
      {
        // Only the exact text - is refused, so ./- passes and names a file in the current folder.
        apRefuse("--report -: a report goes to a file: name one (./- for a file named -): no job runs");
        return false;
      }
      p_opt->p_report = p_arg;
      break;

    case AP_LONG_FORCE:
      p_opt->is_force = true;
      break;

    case AP_LONG_IMAGE_CHECK:
      return apLongTakeImageCheck(p_arg, p_opt);

    case AP_LONG_INFO:
      p_opt->is_info = true;
      break;

    case AP_LONG_READ:
      return apLongTakeText("read", p_arg, &p_opt->p_read);

    case AP_LONG_READ_RAW:
      return apLongTakeReadRaw(p_arg, p_arg2, p_opt);

    case AP_LONG_COMPARE:
      return apLongTakeText("compare", p_arg, &p_opt->p_compare);

    case AP_LONG_READ_BACK:
      p_opt->is_read_back = true;
      break;

    case AP_LONG_SKIP_SAME:
      p_opt->is_skip_same = true;
      break;

    case AP_LONG_CONFIRM_BOOT:
      return apLongTakeConfirmBoot(p_arg, p_opt);

    case AP_LONG_JUMP:
      p_opt->control.is_jump = true;
      break;

    case AP_LONG_ERASE:
      p_opt->control.is_erase = true;
      break;

    case AP_LONG_YES:
      p_opt->control.is_yes = true;
      break;

    case AP_LONG_ERASE_LEN:
      // The upper bound is the type's own limit, so beyond what apLongNumber already rejects only
      // the minimum can refuse a length.
      return apLongTakeRange("erase-len", p_arg, ERASE_LEN_MIN, UINT32_MAX, "a number of bytes (the tag block's 1024 at least)",
                             &p_opt->control.erase_len);

    case AP_LONG_DRY_RUN:
      p_opt->control.is_dry_run = true;
      break;

    case AP_LONG_RESET:
      return apLongTakeLine("reset", p_arg, &p_opt->control.reset);

    case AP_LONG_RESET_MS:
      return apLongTakeRange("reset-ms", p_arg, 1, RESET_MS_MAX, "a number of milliseconds",
                             &p_opt->control.reset_ms);

    case AP_LONG_AFTER_RESET:
      return apLongTakeLine("after-reset", p_arg, &p_opt->control.after_reset);
    case AP_LONG_BLOCK_SIZE:
      return apLongTakeBlockSize(p_arg, p_opt);

    case AP_LONG_JSON:
      p_opt->is_json = true;
      break;

    case AP_LONG_LEDGER:
      return apLongTakeText("ledger", p_arg, &p_opt->p_ledger);

    case AP_LONG_LEDGER_CHECK:
      return apLongTakeText("ledger-check", p_arg, &p_opt->p_ledger_check);

    case AP_LONG_WATCH:
      p_opt->is_watch = true;
      break;

    case AP_LONG_COUNT_OPT:
      return apLongTakeCount(p_arg, p_opt);

    // An index without a case changes nothing and still counts as taken, so a row added without
    // its case would be accepted silently.
    default:
      break;
  }
  return true;
}

// Goes through trace, report and ledger in that order and does not stop at the first failure, so
// each file that cannot be made gets its own line. The caller tells the two kinds of false apart
// with apIsRefused: a refusal, or a file that could not be created.
bool apLongOpenFiles(const arg_option_t *p_opt)
{
  bool        ret = true;
  // Uninitialised until apJobRefusal fills it; it is read only in the branches where that call
  // returned true.
  const char *p_job;
  const char *p_ref;

  if (p_opt->p_trace != nullptr && strcmp(p_opt->p_trace, "-") == 0)
  {
    // The trace goes to standard error here, so no file is created for it.
    traceOpen(stderr, p_opt->is_trace_all);
  }
  else if (p_opt->p_trace != nullptr)
  {
    FILE *fp = apFileCreate("--trace", p_opt->p_trace);
    if (fp != nullptr)
    {
      traceOpen(fp, p_opt->is_trace_all);
    }
    // A plain assignment is enough because nothing before it can have failed; the later steps only
    // ever set ret to false.
    ret = fp != nullptr;
  }
  if (apJobRefusal(p_opt, AP_JOB_SAY_NO_REPORT, &p_job, &p_ref))
  {
    // A listing is its own record; a run report describes one job.
    apRefuse("--report %s: %s keeps no run report: no job runs", p_opt->p_report, p_job);
    ret = false;
  }
  else if (p_opt->p_report != nullptr && !reportOpen(p_opt->p_report))
  {
    ret = false;
  }
  // Asked before the ledger is opened, so a job that keeps no ledger line leaves no file behind.
  // If --report was refused just above, apRefuse drops this second message, but the result is
  // false either way.
  if (apJobRefusal(p_opt, AP_JOB_SAY_NO_LEDGER, &p_job, &p_ref))
  {
    apRefuse("--ledger %s: %s flashes no board: it keeps no ledger line: no job runs", p_opt->p_ledger, p_job);
    ret = false;
  }
  // A run that stops here keeps no line: its ledger is not made for it.
  else if (p_opt->p_ledger != nullptr && (!ret || !ledgerOpen(p_opt->p_ledger)))
  {
    // Reached without calling ledgerOpen when an earlier step failed, since the test of ret comes
    // first.
    ret = false;
  }
  else if (p_opt->p_ledger != nullptr && apJobKeepsReport(apJobOf(p_opt)))
  {
    // A single run's line is made from its run report (a run of many
    // boards keeps one line per board, from each board's report).
    reportKeep();
  }
  return ret;
}

// Prints one line per row in table order, so an option's place in the help is its place in the
// enumeration.
void apLongShowHelp(void)
{
  for (const ap_long_opt_t &row : ap_long_tbl)
  {
    // snprintf cuts a lead that is too long instead of overrunning the buffer, so a longer option
    // or argument name would appear shortened.
    char lead[64];

    // The brackets show that the value may be left out. Such a row has a null arg_name, so the
    // other branch would print the bare name and hide the value.
    if (row.opt_arg != nullptr)
    {
      snprintf(lead, sizeof(lead), "--%s[=%s]", row.name, row.opt_arg);
    }
    else
    {
      snprintf(lead, sizeof(lead), "--%s%s%s", row.name, row.arg_name != nullptr ? " " : "",
               row.arg_name != nullptr ? row.arg_name : "");
    }
    // 18 is a minimum width, not a limit: --wait MS is padded to it, while
    // --confirm-boot[=SECONDS] has 24 characters and pushes its colon to the right.
    printf("            %-18s: %s\n", lead, row.help);
  }
  printf("            -f takes a raw image (version record at offset 1024), ELF, Intel HEX or S-record\n");
  printf("            exit status: 0 done, 1 the job failed, 2 the command line was refused, 130 Ctrl-C\n");
}
