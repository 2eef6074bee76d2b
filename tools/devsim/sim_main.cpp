// devsim: plays the device on the far side of the packet link.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "audio_def.h"
#include "boot.h"
#include "sim_audio.h"
#include "sim_boot.h"
#include "sim_fault.h"
#include "sim_link.h"
#include "sim_os.h"
#include "sim_port.h"

#define SIM_EXIT_OK          0
#define SIM_EXIT_FAIL        1
// Set when a request arrives beyond --max-requests; an output file that cannot be written at exit
// replaces it with SIM_EXIT_FAIL.
#define SIM_EXIT_MAX_REQUEST 3

// What the command line asks for: serve, or end at once with an exit
// status (--help, a refused option).
typedef enum
{
  SIM_PARSE_SERVE,
  SIM_PARSE_EXIT,
} sim_parse_res_t;

// The parsed command line. The one instance is static and so starts all zero; simMainParse sets
// only the defaults that are not zero. Strings are not copied but point at literals or into argv.
// After parsing, simMainRequest still changes noise_on.
typedef struct
{
  bool            use_pty;
  const char     *tty_path;
  const char     *udp_addr;
  uint32_t        baud;
  uint32_t        pace_baud;
  bool            pace_sleep;
  uint32_t        silent_after;  // 0: never
  uint32_t        exit_after;    // 0: never
  // Needed beside noise_after because 0 is a real value there: --noise-after 0 means garbage from
  // the first request on, where for silent_after and exit_after 0 means never.
  bool            noise_set;     // --noise-after given
  uint32_t        noise_after;   // requests answered before the noise
  bool            noise_on;      // the line is being filled with garbage
  uint32_t        answer_type;   // framing of every answer
  int32_t         answer_cmd;    // -1: echo the request's code
  uint32_t        max_requests;  // 0: no cap
  bool            verbose;
  const char     *flash_out;
  sim_boot_cfg_t  boot;
  sim_audio_cfg_t audio;
} sim_opt_t;

static sim_opt_t   sim_opt;
static sim_stats_t sim_stats;
static sim_port_t  sim_port;

// The defaults named in this text are set separately in simMainParse, and the option names in
// sim_long_opts, so a change to one has to be made in the others too.
static const char *sim_help =
  "usage: devsim [--pty | --tty PATH | --udp ADDR:PORT] [options]\n"
  "Plays the device: bootloader and audio firmware over the packet link.\n"
  "The first line of stdout names the endpoint: the pty's slave path, or\n"
  "ADDR:PORT for UDP (port 0 binds a free port).\n"
  "\n"
  "transport:\n"
  "  --pty                 create a pseudo-terminal; it may be closed and opened again\n"
  "  --tty PATH            use an existing serial device\n"
  "  --baud N              line rate for --tty (default 115200)\n"
  "  --udp ADDR:PORT       serve UDP requests, answering each sender in datagrams of\n"
  "                        at most 512 bytes (default transport: 127.0.0.1:5000)\n"
  "  --pace-baud N         move at most N/10 bytes per second each way\n"
  "  --pace-sleep          pace by sleeping until each byte is due, not by\n"
  "                        watching the clock near it (late by a timer's slack;\n"
  "                        no core kept busy: for many simulators at once)\n"
  "\n"
  "bootloader:\n"
  "  --mode N              INFO reply (0 bootloader, default 0)\n"
  "  --boot-version TEXT   --boot-name TEXT     bootloader version record\n"
  "  --firm-version TEXT   --firm-name TEXT     installed firmware record\n"
  "  --update-version TEXT --update-name TEXT   update record\n"
  "  --flash-size N        firmware area in bytes (default 1048576), erased 0xFF\n"
  "  --flash-in FILE       load FILE into the area at start\n"
  "  --flash-out FILE      write the area to FILE at exit\n"
  "  --no-tag              erase the tag record (the area's first 20 bytes) after\n"
  "                        --flash-in: a board whose image has no tag\n"
  "  --tag-size N          the tag record's size field says N after --flash-in:\n"
  "                        a tag that lies about its image's size\n"
  "  --max-block N[:silent] take write requests of at most N image bytes; a longer\n"
  "                        one is refused with 0x000F, or with :silent not answered\n"
  "\n"
  "audio:\n"
  "  --audio-room N        sample FIFO size in 16-bit slots (default 4096)\n"
  "  --audio-room-fixed N  READY always reports N\n"
  "  --audio-room-fall K:N from the Kth READY on the FIFO holds only N slots:\n"
  "                        rooms that fall and stay low (N 0: no room at all)\n"
  "  --drain-steps N       free the FIFO's room in N equal steps, each once played\n"
  "                        whole, as a sound DMA does (2 or half: half at a time);\n"
  "                        default 0: room frees as the samples play\n"
  "  --record FILE         write every received frame as a 16-bit stereo WAV at exit\n"
  "  --record-log FILE     one line per block: cmd position frames;\n"
  "                        per announcement: 0x0021 file_size sample_rate;\n"
  "                        per room answered: 0x0023 room\n"
  "\n"
  "faults (CMD is a code such as 0x08, or * for any; CMD@K starts the rule at\n"
  "the Kth request of CMD, counts included; repeatable):\n"
  "  --fail CMD:ERR[:N]     answer CMD with error ERR (first N times, default always);\n"
  "                         the command is not carried out\n"
  "  --drop-request N[:CMD] ignore the Nth request (of CMD) as if never received\n"
  "  --drop-answer N[:CMD]  send no Nth answer (to CMD); the command is carried out\n"
  "  --drop-every N[:CMD]   same for every Nth answer\n"
  "  --corrupt CMD[:N]      invert the checksum of answers to CMD (first N)\n"
  "  --overlong CMD[:N]     answers to CMD announce a length of 2049 (first N)\n"
  "  --delay-ms MS[:CMD[:N]] hold answers back MS milliseconds (first N)\n"
  "  --answer-delay-ms MS   every request takes MS to handle (answered or not)\n"
  "  --split-gap-ms MS[:CMD] send answers in two halves, MS apart\n"
  "  --repeat-answer CMD[:N] send answers to CMD twice (first N)\n"
  "  --hold-answer CMD[:N]  send answers to CMD late (first N): just ahead of the\n"
  "                         next answer, in the same write\n"
  "  --duplicate CMD[:N]    send answers to CMD (first N) twice: on time, and again\n"
  "                         just ahead of the next answer\n"
  "  --short-answer CMD[:N] answers to CMD lose their last data byte (first N)\n"
  "  --misplace-read K[:N]  the Kth read answered OK (and the N-1 after it, default\n"
  "                         1) carries the bytes of the range next to the one asked\n"
  "  --flip-byte ADDR[:MASK] once written, the byte at ADDR reads back with MASK's\n"
  "                         bits (default 0x01) changed; verify still sees it whole\n"
  "  --log-packets CMD[:N]  send a log packet (type 3) just ahead of answers to CMD\n"
  "                         ('*@K': every answer from the Kth request on)\n"
  "  --answer-type T        frame every answer as packet type T (default 1, response)\n"
  "  --retype-answer CMD:T[:N] frame answers to CMD (first N, default always) as\n"
  "                         packet type T, whatever --answer-type says\n"
  "  --answer-cmd C         answers carry command code C instead of the request's\n"
  "                         (a device that does not echo codes)\n"
  "  --noise-after K        answer the first K requests, then answer nothing and fill\n"
  "                         the line with garbage that never starts a packet\n"
  "  --silent-after K       answer and carry out only the first K requests\n"
  "  --exit-after K         exit after answering K requests\n"
  "  --max-requests N       exit with status 3 at request N+1 (runaway guard)\n"
  "\n"
  "  -v                    one line per request and answer on stderr\n"
  "  -h, --help            this text\n"
  "At exit (SIGINT, SIGTERM, end of input) output files are written and a\n"
  "summary goes to stderr: requests, per-command counts, violations, underruns.\n"
  "Exit status: 0 normal end, 1 bad options or set-up failure, 3 request cap.\n";

// clang-format off
enum
{
  // Values start at 256, above any single character, so a long option cannot be confused with 'v',
  // 'h' or the '?' that getopt_long returns for an error.
  OPT_PTY = 256, OPT_TTY, OPT_BAUD, OPT_UDP, OPT_PACE, OPT_PACE_SLEEP, OPT_MODE,
  OPT_BOOT_VER, OPT_BOOT_NAME, OPT_FIRM_VER, OPT_FIRM_NAME, OPT_UPD_VER, OPT_UPD_NAME,
  OPT_FLASH_SIZE, OPT_FLASH_IN, OPT_FLASH_OUT,
  OPT_ROOM, OPT_ROOM_FIXED, OPT_ROOM_FALL, OPT_DRAIN_STEPS, OPT_RECORD, OPT_RECORD_LOG,
  OPT_FAIL, OPT_DROP_REQ, OPT_DROP_ANS, OPT_DROP_EVERY, OPT_CORRUPT, OPT_OVERLONG,
  OPT_DELAY, OPT_BUSY, OPT_SPLIT, OPT_REPEAT, OPT_SILENT, OPT_EXIT_AFTER, OPT_MAX_REQ,
  OPT_HOLD, OPT_DUPLICATE, OPT_LOG, OPT_ANSWER_TYPE, OPT_ANSWER_CMD, OPT_NOISE,
  OPT_NO_TAG, OPT_FLIP, OPT_CUT, OPT_MISPLACE, OPT_TAG_SIZE, OPT_RETYPE, OPT_MAX_BLOCK,
};
// clang-format on

static const struct option sim_long_opts[] = {
  {"pty", no_argument, nullptr, OPT_PTY},
  {"tty", required_argument, nullptr, OPT_TTY},
  {"baud", required_argument, nullptr, OPT_BAUD},
  {"udp", required_argument, nullptr, OPT_UDP},
  {"pace-baud", required_argument, nullptr, OPT_PACE},
  {"pace-sleep", no_argument, nullptr, OPT_PACE_SLEEP},
  {"mode", required_argument, nullptr, OPT_MODE},
  {"boot-version", required_argument, nullptr, OPT_BOOT_VER},
  {"boot-name", required_argument, nullptr, OPT_BOOT_NAME},
  {"firm-version", required_argument, nullptr, OPT_FIRM_VER},
  {"firm-name", required_argument, nullptr, OPT_FIRM_NAME},
  {"update-version", required_argument, nullptr, OPT_UPD_VER},
  {"update-name", required_argument, nullptr, OPT_UPD_NAME},
  {"flash-size", required_argument, nullptr, OPT_FLASH_SIZE},
  {"flash-in", required_argument, nullptr, OPT_FLASH_IN},
  {"flash-out", required_argument, nullptr, OPT_FLASH_OUT},
  {"no-tag", no_argument, nullptr, OPT_NO_TAG},
  {"tag-size", required_argument, nullptr, OPT_TAG_SIZE},
  {"flip-byte", required_argument, nullptr, OPT_FLIP},
  {"max-block", required_argument, nullptr, OPT_MAX_BLOCK},
  {"short-answer", required_argument, nullptr, OPT_CUT},
  {"misplace-read", required_argument, nullptr, OPT_MISPLACE},
  {"audio-room", required_argument, nullptr, OPT_ROOM},
  {"audio-room-fixed", required_argument, nullptr, OPT_ROOM_FIXED},
  {"audio-room-fall", required_argument, nullptr, OPT_ROOM_FALL},
  {"drain-steps", required_argument, nullptr, OPT_DRAIN_STEPS},
  {"record", required_argument, nullptr, OPT_RECORD},
  {"record-log", required_argument, nullptr, OPT_RECORD_LOG},
  {"fail", required_argument, nullptr, OPT_FAIL},
  {"drop-request", required_argument, nullptr, OPT_DROP_REQ},
  {"drop-answer", required_argument, nullptr, OPT_DROP_ANS},
  {"drop-every", required_argument, nullptr, OPT_DROP_EVERY},
  {"corrupt", required_argument, nullptr, OPT_CORRUPT},
  {"overlong", required_argument, nullptr, OPT_OVERLONG},
  {"delay-ms", required_argument, nullptr, OPT_DELAY},
  {"answer-delay-ms", required_argument, nullptr, OPT_BUSY},
  {"split-gap-ms", required_argument, nullptr, OPT_SPLIT},
  {"repeat-answer", required_argument, nullptr, OPT_REPEAT},
  {"hold-answer", required_argument, nullptr, OPT_HOLD},
  {"duplicate", required_argument, nullptr, OPT_DUPLICATE},
  {"log-packets", required_argument, nullptr, OPT_LOG},
  {"answer-type", required_argument, nullptr, OPT_ANSWER_TYPE},
  {"retype-answer", required_argument, nullptr, OPT_RETYPE},
  {"answer-cmd", required_argument, nullptr, OPT_ANSWER_CMD},
  {"noise-after", required_argument, nullptr, OPT_NOISE},
  {"silent-after", required_argument, nullptr, OPT_SILENT},
  {"exit-after", required_argument, nullptr, OPT_EXIT_AFTER},
  {"max-requests", required_argument, nullptr, OPT_MAX_REQ},
  {"help", no_argument, nullptr, 'h'},
  {nullptr, 0, nullptr, 0},
};

// Reads a whole string as a 32-bit number in decimal, hex or octal and reports a bad one itself;
// *p_value is left alone then.
static bool simMainNumber(const char *text, uint32_t *p_value)
{
  char         *end = nullptr;
  unsigned long v   = strtoul(text, &end, 0);

  // An empty string needs its own test: strtoul stops at its terminator, so *end is 0 and it would
  // otherwise pass as the number 0.
  if (*text == 0 || *end != 0 || v > 0xFFFFFFFFUL)
  {
    fprintf(stderr, "devsim: not a number: '%s'\n", text);
    return false;
  }
  *p_value = (uint32_t)v;
  return true;
}

// Hands one option's text to the fault table. The message names the option, because simFaultAdd
// returns only false and does not say what was wrong.
static bool simMainFault(sim_fault_kind_t kind, const char *name, const char *arg)
{
  if (!simFaultAdd(kind, arg))
  {
    fprintf(stderr, "devsim: bad --%s '%s' (see --help)\n", name, arg);
    return false;
  }
  return true;
}

// N, or "half" for 2: a DMA that hands back half its buffer at a time.
static bool simMainDrainSteps(const char *text, uint32_t *p_steps)
{
  if (strcmp(text, "half") == 0)
  {
    *p_steps = 2;
    return true;
  }
  return simMainNumber(text, p_steps);
}

// K:N: from the Kth room request on, the FIFO holds only N slots.
static bool simMainRoomFall(const char *arg, sim_audio_cfg_t *p_audio)
{
  char  text[64];
  char *p_room;

  // A copy is split, so the message below can still show the option as it was given.
  snprintf(text, sizeof(text), "%s", arg);
  p_room = strchr(text, ':');
  if (p_room != nullptr)
  {
    *p_room++ = 0;
  }
  // "3:512" becomes fall_at 3 and fall_room 512. K counts from 1, so 0 is refused, while N may be
  // 0 for no room at all. The missing colon is tested first, as p_room may not be read then.
  if (p_room == nullptr || !simMainNumber(text, &p_audio->fall_at) || p_audio->fall_at == 0 ||
      !simMainNumber(p_room, &p_audio->fall_room))
  {
    fprintf(stderr, "devsim: bad --audio-room-fall '%s' (see --help)\n", arg);
    return false;
  }
  return true;
}

// ADDR[:MASK]: the byte at ADDR reads back with MASK's bits (default 0x01)
// changed once it is written.
static bool simMainFlip(const char *arg, sim_boot_cfg_t *p_boot)
{
  char     text[64];
  char    *p_mask;
  uint32_t addr;
  uint32_t mask = 0x01;

  snprintf(text, sizeof(text), "%s", arg);
  p_mask = strchr(text, ':');
  if (p_mask != nullptr)
  {
    *p_mask++ = 0;
  }
  // A mask of 0 would change nothing and one above 0xFF does not fit a byte, so both are refused.
  // Without a colon the mask stays 0x01.
  if (!simMainNumber(text, &addr) || (p_mask != nullptr && (!simMainNumber(p_mask, &mask) || mask == 0 || mask > 0xFF)))
  {
    fprintf(stderr, "devsim: bad --flip-byte '%s' (see --help)\n", arg);
    return false;
  }
  // The field is a signed 64-bit number, so every 32-bit address fits and -1 stays free to mean no
  // flipped byte.
  p_boot->flip_addr = addr;
  p_boot->flip_mask = (uint8_t)mask;
  return true;
}

// N[:silent]: the most image bytes a write request may carry, and whether
// a longer one goes unanswered.
static bool simMainMaxBlock(const char *arg, sim_boot_cfg_t *p_boot)
{
  char     text[64];
  char    *p_how;
  uint32_t len;

  snprintf(text, sizeof(text), "%s", arg);
  p_how = strchr(text, ':');
  if (p_how != nullptr)
  {
    *p_how++ = 0;
  }
  // 0 is refused because in sim_boot_cfg_t it stands for the contract's own limit. After the colon
  // only the word "silent" is accepted.
  if (!simMainNumber(text, &len) || len == 0 || (p_how != nullptr && strcmp(p_how, "silent") != 0))
  {
    fprintf(stderr, "devsim: bad --max-block '%s' (see --help)\n", arg);
    return false;
  }
  p_boot->max_block        = len;
  // The suffix alone selects silence: "512" has longer writes refused with an error, "512:silent"
  // leaves them unanswered.
  p_boot->max_block_silent = p_how != nullptr;
  return true;
}

// K[:N]: the Kth read request answered OK, and the N-1 after it (default
// 1), get the bytes of the range next to the one asked for.
static bool simMainMisplace(const char *arg)
{
  char rule[80];

  // Rewrites K[:N] as an ordinary CMD@K[:N] rule, so "3:2" covers the third and fourth reads.
  // Should the text be cut at the buffer's end, it is still longer than simFaultAdd accepts and is
  // refused there.
  snprintf(rule, sizeof(rule), "0x%02X@%s", BOOT_CMD_FW_READ, arg);
  if (strchr(arg, ':') == nullptr)
  {
    // Without N the limit would be 0, which means always, and every read from the Kth on would be
    // misplaced. ":1" keeps it to a single read.
    snprintf(rule, sizeof(rule), "0x%02X@%s:1", BOOT_CMD_FW_READ, arg);
  }
  return simMainFault(SIM_FAULT_MISPLACE, "misplace-read", rule);
}

// SIM_PARSE_EXIT with the exit status in *p_status when the simulator is not
// to serve: SIM_EXIT_OK after --help, SIM_EXIT_FAIL for a refused command line.
static sim_parse_res_t simMainParse(int argc, char **argv, int *p_status)
{
  // clang-format off
  static const struct { int opt; sim_fault_kind_t kind; const char *name; } fault_opts[] = {
    {OPT_FAIL, SIM_FAULT_FAIL, "fail"},
    {OPT_DROP_REQ, SIM_FAULT_DROP_REQUEST, "drop-request"},
    {OPT_DROP_ANS, SIM_FAULT_DROP_ANSWER, "drop-answer"},
    {OPT_DROP_EVERY, SIM_FAULT_DROP_EVERY, "drop-every"},
    {OPT_CORRUPT, SIM_FAULT_CORRUPT, "corrupt"},
    {OPT_OVERLONG, SIM_FAULT_OVERLONG, "overlong"},
    {OPT_DELAY, SIM_FAULT_DELAY, "delay-ms"},
    {OPT_BUSY, SIM_FAULT_BUSY, "answer-delay-ms"},
    {OPT_SPLIT, SIM_FAULT_SPLIT, "split-gap-ms"},
    {OPT_REPEAT, SIM_FAULT_REPEAT, "repeat-answer"},
    {OPT_HOLD, SIM_FAULT_HOLD, "hold-answer"},
    {OPT_DUPLICATE, SIM_FAULT_DUPLICATE, "duplicate"},
    {OPT_LOG, SIM_FAULT_LOG, "log-packets"},
    {OPT_CUT, SIM_FAULT_CUT, "short-answer"},
    {OPT_RETYPE, SIM_FAULT_RETYPE, "retype-answer"},
  };
  // clang-format on
  uint32_t   value;
  sim_opt_t *o = &sim_opt;
  int        c;

  *p_status = SIM_EXIT_FAIL;

  // Defaults go in before the options are read, so an option simply overwrites them and a repeated
  // one leaves its last value.
  o->baud                = 115200;
  o->boot.flash_size     = 1024 * 1024;
  o->boot.boot_version   = "B231201R1";
  o->boot.boot_name      = "ZOV-BOOT";
  o->boot.firm_version   = "V231213R1";
  o->boot.firm_name      = "ZOV-AUDIO";
  o->boot.update_version = "V231213R1";
  o->boot.update_name    = "ZOV-AUDIO";
  o->audio.room          = 4096;
  // 0 is a valid address, so the static zero cannot mean no flip.
  o->boot.flip_addr      = -1;
  o->answer_type         = PKT_TYPE_RESP;
  // Code 0 could be sent as a command code, so echoing the request's own code is marked by -1.
  o->answer_cmd          = -1;

  while ((c = getopt_long(argc, argv, "vh", sim_long_opts, nullptr)) != -1)
  {
    bool ok = true;
    // Fault options all have the same form, an argument handed to simFaultAdd, and are looked up
    // in the table instead of having cases below. Each use adds one more rule, so they can be
    // repeated.
    for (const auto &f : fault_opts)
    {
      if (f.opt == c)
      {
        if (!simMainFault(f.kind, f.name, optarg))
        {
          return SIM_PARSE_EXIT;
        }
        // Marks the option as done for the switch below, whose case 0 does nothing; without it the
        // default case would refuse the option. No entry in the table has the value 0, so the rest
        // of the loop finds no second match.
        c = 0;
      }
    }
    // clang-format off
    switch (c)
    {
      case 0: break;
      case 'v': o->verbose = true; break;
      case 'h':
        // Help ends parsing at once: later options are not looked at and the transport check is
        // not reached. An option refused earlier on the line has already ended it with
        // SIM_EXIT_FAIL.
        fputs(sim_help, stdout);
        *p_status = SIM_EXIT_OK;
        return SIM_PARSE_EXIT;
      case OPT_PTY: o->use_pty = true; break;
      case OPT_TTY: o->tty_path = optarg; break;
      case OPT_UDP: o->udp_addr = optarg; break;
      case OPT_BAUD: ok = simMainNumber(optarg, &o->baud); break;
      case OPT_PACE: ok = simMainNumber(optarg, &o->pace_baud); break;
      case OPT_PACE_SLEEP: o->pace_sleep = true; break;
      case OPT_MODE: ok = simMainNumber(optarg, &o->boot.mode); break;
      case OPT_BOOT_VER: o->boot.boot_version = optarg; break;
      case OPT_BOOT_NAME: o->boot.boot_name = optarg; break;
      case OPT_FIRM_VER: o->boot.firm_version = optarg; break;
      case OPT_FIRM_NAME: o->boot.firm_name = optarg; break;
      case OPT_UPD_VER: o->boot.update_version = optarg; break;
      case OPT_UPD_NAME: o->boot.update_name = optarg; break;
      case OPT_FLASH_SIZE: ok = simMainNumber(optarg, &o->boot.flash_size); break;
      case OPT_FLASH_IN: o->boot.flash_in = optarg; break;
      case OPT_FLASH_OUT: o->flash_out = optarg; break;
      case OPT_NO_TAG: o->boot.no_tag = true; break;
      // The size needs its own flag because 0 is a size one may ask for; the flag tells it from an
      // option that was not given.
      case OPT_TAG_SIZE: ok = simMainNumber(optarg, &o->boot.tag_size); o->boot.has_tag_size = true; break;
      case OPT_FLIP: ok = simMainFlip(optarg, &o->boot); break;
      case OPT_MAX_BLOCK: ok = simMainMaxBlock(optarg, &o->boot); break;
      case OPT_MISPLACE: ok = simMainMisplace(optarg); break;
      // Both room options write the same field and set room_fixed either way, so the last one on
      // the line decides size and kind.
      case OPT_ROOM: ok = simMainNumber(optarg, &o->audio.room); o->audio.room_fixed = false; break;
      case OPT_ROOM_FIXED: ok = simMainNumber(optarg, &o->audio.room); o->audio.room_fixed = true; break;
      case OPT_ROOM_FALL: ok = simMainRoomFall(optarg, &o->audio); break;
      case OPT_DRAIN_STEPS: ok = simMainDrainSteps(optarg, &o->audio.drain_steps); break;
      case OPT_RECORD: o->audio.record = optarg; break;
      case OPT_RECORD_LOG: o->audio.record_log = optarg; break;
      case OPT_SILENT: ok = simMainNumber(optarg, &o->silent_after); break;
      case OPT_NOISE: ok = simMainNumber(optarg, &o->noise_after); o->noise_set = true; break;
      // The range test matters because main narrows the value to the 8-bit type field of a packet.
      case OPT_ANSWER_TYPE: ok = simMainNumber(optarg, &o->answer_type) && o->answer_type <= 0xFF; break;
      case OPT_ANSWER_CMD:
        ok = simMainNumber(optarg, &value) && value <= 0xFFFF;
        o->answer_cmd = (int32_t)value;
        break;
      case OPT_EXIT_AFTER: ok = simMainNumber(optarg, &o->exit_after); break;
      case OPT_MAX_REQ: ok = simMainNumber(optarg, &o->max_requests); break;
      default:
        fprintf(stderr, "devsim: see --help\n");
        return SIM_PARSE_EXIT;
    }
    // clang-format on
    if (!ok)
    {
      return SIM_PARSE_EXIT;
    }
  }
  // getopt_long leaves whatever is not an option at the end of argv, so anything from optind on is
  // a stray word.
  if (optind < argc)
  {
    fprintf(stderr, "devsim: unexpected argument '%s'\n", argv[optind]);
    return SIM_PARSE_EXIT;
  }
  // Counts the transports chosen, since the fields would otherwise be settled silently by the
  // order of tests in simMainOpenPort.
  if ((o->use_pty ? 1 : 0) + (o->tty_path ? 1 : 0) + (o->udp_addr ? 1 : 0) > 1)
  {
    fprintf(stderr, "devsim: choose one of --pty, --tty, --udp\n");
    return SIM_PARSE_EXIT;
  }
  if (!o->use_pty && o->tty_path == nullptr && o->udp_addr == nullptr)
  {
    // The default is filled in only after the check above; set beforehand, it would clash with
    // --pty and --tty.
    o->udp_addr = "127.0.0.1:5000";
  }
  return SIM_PARSE_SERVE;
}

static bool simMainOpenPort(sim_port_t *p_port)
{
  memset(p_port, 0, sizeof(*p_port));
  // 0 is a valid descriptor, so after the memset both fields need -1 to say that nothing is open.
  p_port->fd       = -1;
  p_port->watch_fd = -1;
  if (sim_opt.use_pty)
  {
    return simPortOpenPty(p_port);
  }
  if (sim_opt.tty_path != nullptr)
  {
    return simPortOpenTty(p_port, sim_opt.tty_path, sim_opt.baud);
  }
  // Parsing has made sure of an address here: with neither pty nor tty chosen, udp_addr is set.
  return simPortOpenUdp(p_port, sim_opt.udp_addr);
}

static void simMainCount(uint16_t cmd)
{
  sim_stats.requests++;
  // per_cmd has SIM_CMD_COUNT_MAX entries, so the code from the wire is checked before it is used
  // as an index. Codes from 0x30 up share one counter.
  if (cmd < SIM_CMD_COUNT_MAX)
  {
    sim_stats.per_cmd[cmd]++;
  }
  else
  {
    sim_stats.unknown_cmds++;
  }
}

// Carries out one request and answers it; false ends the run.
static bool simMainRequest(const cmd_packet_t *p_packet, int *p_status)
{
  // Static because it holds a full packet's data, which is kept off the stack. Its contents last
  // from one request to the next.
  static sim_reply_t reply;
  uint16_t           cmd = p_packet->cmd;
  sim_answer_plan_t  plan;

  // Counted before any of the early returns, as every limit below compares with this total,
  // including requests that are then ignored.
  simMainCount(cmd);
  if (sim_opt.verbose)
  {
    fprintf(stderr, "devsim: rx cmd 0x%04X len %u\n", cmd, p_packet->length);
  }
  // Tested ahead of the silent, noise and drop exits, so a sender that retries without end against
  // a mute device still hits the cap. With a cap of 10 the eleventh request ends the run.
  if (sim_opt.max_requests > 0 && sim_stats.requests > sim_opt.max_requests)
  {
    fprintf(stderr, "devsim: more than %u requests, giving up\n", sim_opt.max_requests);
    *p_status = SIM_EXIT_MAX_REQUEST;
    return false;
  }
  // Returns before the fault rules and handlers, so nothing is carried out and no rule counts the
  // request. With --silent-after 2 the third request is the first one ignored.
  if (sim_opt.silent_after > 0 && sim_stats.requests > sim_opt.silent_after)
  {
    return true;
  }
  if (sim_opt.noise_set && sim_stats.requests > sim_opt.noise_after)
  {
    // Garbage begins with the first request past the limit, not right after the last answer. The
    // flag is never cleared, and simMainServe sends the noise.
    sim_opt.noise_on = true;
    return true;
  }
  // The first fault query, ahead of the busy delay and the handlers: a dropped request costs no
  // time and changes nothing in the device.
  if (simFaultDropRequest(cmd))
  {
    if (sim_opt.verbose)
    {
      fprintf(stderr, "devsim: request 0x%04X dropped\n", cmd);
    }
    return true;
  }
  // A sleep that returns false ends the run without touching *p_status, so the exit status stays
  // normal.
  if (simFaultBusyMs() > 0 && !simOsSleepMs(simFaultBusyMs()))
  {
    return false;
  }
  // The tick in simMainServe came before the busy delay, so this one lets the audio model catch up
  // right before the request is handled.
  simAudioTick();

  // The reply is static, so both fields still hold the last request's values and are set again
  // before a handler may change them.
  reply.answer = true;
  reply.length = 0;
  if (simFaultFail(cmd, &reply.err))
  {
    // Refused: the command is not carried out. Blocks sent without a reply
    // stay unanswered even then, or the answer would pass for another's.
    reply.answer = cmd != AUDIO_CMD_WRITE_NO_RESP;
  }
  else if (!simBootHandle(cmd, p_packet->data, p_packet->length, &reply) &&
           !simAudioHandle(cmd, p_packet->data, p_packet->length, &reply))
  {
    // Reached only when both handlers returned false. The audio handler is asked only for codes
    // the bootloader handler does not claim, so an unknown code gets an error answer and not
    // silence.
    reply.err = ERR_BOOT_WRONG_CMD;
  }
  // simFaultMisplace stands last because it counts: only reads that came out OK use up its K and
  // N, and one refused by --fail does not.
  if (cmd == BOOT_CMD_FW_READ && reply.err == OK && simFaultMisplace(cmd))
  {
    simBootMisplaceRead(p_packet->data, p_packet->length, &reply);
  }

  if (reply.answer)
  {
    // Planned only for replies that will be answered, so commands without a reply do not advance
    // the answer rules. A request refused by --fail does, as its error is an answer too.
    simFaultPlanAnswer(cmd, &plan);
    if (sim_opt.verbose)
    {
      fprintf(stderr, "devsim: tx cmd 0x%04X err 0x%04X len %u%s%s%s%s\n", cmd, reply.err, reply.length,
              plan.drop ? " dropped" : "", plan.corrupt ? " corrupt" : "", plan.overlong ? " overlong" : "",
              plan.repeat ? " twice" : "");
    }
    if (!simLinkAnswer(cmd, &reply, &plan))
    {
      // A failed send is reported but does not end the run; the device goes on to the next
      // request.
      fprintf(stderr, "devsim: sending the answer to 0x%04X failed\n", cmd);
    }
    else if (!plan.drop)
    {
      // simLinkAnswer also returns true for a dropped answer, hence the test of plan.drop. A held
      // answer counts here already, although it leaves only with the next one.
      sim_stats.answers++;
    }
  }
  // Compares with >= because an ignored request returns before this point: with --exit-after 5 and
  // the fifth request dropped, the sixth ends the run.
  if (sim_opt.exit_after > 0 && sim_stats.requests >= sim_opt.exit_after)
  {
    return false;
  }
  return true;
}

// Written to stderr, as stdout carries the endpoint name. main calls it after simAudioDeInit, so
// the audio counters must still be readable then.
static void simMainSummary(void)
{
  const sim_audio_stats_t *p_audio = simAudioStats();

  fprintf(stderr, "requests %u\n", sim_stats.requests);
  fprintf(stderr, "answers %u\n", sim_stats.answers);
  fprintf(stderr, "bad packets %u\n", sim_stats.bad_packets);
  // Only codes that were received get a line, in rising order; the codes beyond the table follow
  // as one sum.
  for (uint32_t i = 0; i < SIM_CMD_COUNT_MAX; i++)
  {
    if (sim_stats.per_cmd[i] > 0)
    {
      fprintf(stderr, "cmd 0x%04X %u\n", i, sim_stats.per_cmd[i]);
    }
  }
  if (sim_stats.unknown_cmds > 0)
  {
    fprintf(stderr, "cmd other %u\n", sim_stats.unknown_cmds);
  }
  fprintf(stderr, "blocks %u\n", p_audio->blocks);
  fprintf(stderr, "frames %llu\n", (unsigned long long)p_audio->frames);
  fprintf(stderr, "violations %u\n", p_audio->violations);
  fprintf(stderr, "underruns %u\n", p_audio->underruns);
}

// Runs until a stop request, the end of input or a request that ends the run, and returns the exit
// status. Each turn moves bytes in, handles every packet they complete and, once noise is on,
// sends one piece of garbage.
static int simMainServe(void)
{
  int status = SIM_EXIT_OK;

  while (!simOsStopRequested())
  {
    // Idle, the simulator sleeps until a request's bytes or a stop request.
    if (simLinkPoll(sim_opt.noise_on ? simLinkNoiseGapMs() * 1000U : SIM_PORT_WAIT_FOREVER) < 0)
    {
      break;  // end of input
    }
    simAudioTick();
    // One poll may bring several requests, so the receiver is emptied before the next, possibly
    // endless, wait. The pointer refers to the link's single packet and is good only until the
    // next simLinkReceive.
    for (cmd_packet_t *p_packet = simLinkReceive(); p_packet != nullptr; p_packet = simLinkReceive())
    {
      // A damaged packet gets no answer and is not counted as a request, so it moves neither the
      // fault rules nor the --max-requests cap.
      if (p_packet->err_code == ERR_CMD_CHECKSUM || p_packet->err_code == ERR_CMD_MAX_LENGTH)
      {
        sim_stats.bad_packets++;
        if (sim_opt.verbose)
        {
          fprintf(stderr, "devsim: rx bad packet err 0x%04X\n", p_packet->err_code);
        }
        continue;
      }
      // Only command packets are requests; a response or log packet that arrives here is counted
      // and passed over.
      if (p_packet->type != PKT_TYPE_CMD)
      {
        sim_stats.other_types++;
        continue;
      }
      if (!simMainRequest(p_packet, &status))
      {
        // status is still SIM_EXIT_OK unless the request cap changed it, so --exit-after ends as a
        // normal run.
        return status;
      }
    }
    if (sim_opt.noise_on)
    {
      // One piece per turn, with a poll in between, so requests are still read and counted while
      // the line is being filled and the cap and a stop request keep working.
      simLinkNoise();
    }
  }
  return status;
}

int main(int argc, char **argv)
{
  sim_port_t &port   = sim_port;
  int         status = SIM_EXIT_OK;

  // Comes before any set-up, so --help or a refused option opens no port and loads no file.
  if (simMainParse(argc, argv, &status) == SIM_PARSE_EXIT)
  {
    return status;
  }
  simOsInit();
  // The port is opened last, so a bad flash image or audio setting ends the program before an
  // endpoint exists.
  if (!simBootInit(&sim_opt.boot) || !simAudioInit(&sim_opt.audio) || !simMainOpenPort(&port))
  {
    return SIM_EXIT_FAIL;
  }
  printf("%s\n", port.name);
  // stdout is fully buffered when it is a pipe. Without the flush, a program that started the
  // simulator and waits for the endpoint name would not get it while the simulator serves.
  fflush(stdout);
  simLinkInit(&port, sim_opt.pace_baud, sim_opt.pace_sleep);
  // Must follow simLinkInit, which resets the framing to a normal response with the request's own
  // code.
  simLinkAnswerForm((uint8_t)sim_opt.answer_type, sim_opt.answer_cmd);

  status = simMainServe();

  port.close(&port);
  // A failed save changes the status but does not stop the shutdown, so the audio files and the
  // summary are still written. It has to come before simBootDeInit, the last step.
  if (sim_opt.flash_out != nullptr && !simBootSaveFlash(sim_opt.flash_out))
  {
    status = SIM_EXIT_FAIL;
  }
  if (!simAudioDeInit())
  {
    status = SIM_EXIT_FAIL;
  }
  simMainSummary();
  simBootDeInit();
  return status;
}
