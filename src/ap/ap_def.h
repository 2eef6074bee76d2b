#ifndef SRC_AP_AP_DEF_H_
#define SRC_AP_AP_DEF_H_

#include "ap_addr.h"
#include "hw.h"

#define AP_TOOL_NAME    "zorv-ovik-loader"
#define AP_TOOL_VERSION "V231213R1"

#define AP_ARG_STR_MAX 128

// Exit statuses of the tool.
#define AP_EXIT_OK   0
#define AP_EXIT_FAIL 1
// The command line was refused: no job ran and nothing was sent.
#define AP_EXIT_REFUSED 2
// A stop request ends with 128 plus its signal number: 130 for Ctrl-C,
// 143 for SIGTERM, 129 for SIGHUP.
#define AP_EXIT_SIGNAL_BASE 128

// Limits of the long options' numbers, which the option table checks and
// the jobs obey.
#define SCAN_WAIT_MIN_MS       1  // --wait
#define SCAN_WAIT_MAX_MS       60000
#define BOARDS_JOBS_MAX        256      // --jobs
#define WATCH_COUNT_MAX        1000000  // --count
#define BLOCK_SIZE_MIN         16       // --block-size: image bytes per write request
#define BLOCK_SIZE_MAX         1024
#define CONFIRM_BOOT_DEFAULT_S 10  // --confirm-boot without =SECONDS
#define CONFIRM_BOOT_MAX_S     600
#define RESET_MS_DEFAULT       100  // --reset-ms
#define RESET_MS_MAX           10000
#define ERASE_LEN_MIN          1024  // --erase-len: at least the tag block
// The block every board takes: the serial link's default, and the size
// the hint of a refused larger block names.
#define BLOCK_SIZE_SAFE 256

// What identifies the image a download sends: measured once by a --boards
// run and handed to every board's process (--image-check), which measures
// its own image and sends nothing unless the two are the same. A build that
// drops a new image in the middle of a line's run then cannot give its
// boards different firmware.

typedef struct
{
  int32_t  size;  // bytes of the image as flashed (a converted file's flat image)
  uint16_t crc;   // CRC-16 of those bytes
  int32_t  kind;  // the kind of file it came from (image_kind_t); -1: any
} ap_image_id_t;

// The serial port's modem line a board's reset is wired to (--reset,
// --after-reset): one line, or both through the common two-transistor
// circuit (RTS the reset, DTR the boot select); inverted when the board's
// reset is active with the line released.
typedef enum
{
  AP_LINE_NONE,
  AP_LINE_DTR,
  AP_LINE_RTS,
  AP_LINE_DTR_RTS,
} ap_line_t;

typedef struct
{
  ap_line_t line;
  bool      is_inverted;
} ap_reset_t;

// What the options ask of the board beyond the job's own requests
// (--confirm-boot, --jump, --erase, --dry-run, the reset lines), kept in
// one record: the run report takes them from here, and so should any other
// record of a run (a ledger) rather than reading the options one by one.
typedef struct ap_control_s
{
  uint32_t   confirm_boot_s;  // --confirm-boot[=SECONDS]: 0 off
  bool       is_jump;         // --jump
  bool       is_erase;        // --erase
  bool       is_yes;          // --yes: the erase was meant
  uint32_t   erase_len;       // --erase-len N; 0: the tag block and the image its tag names
  bool       is_dry_run;      // --dry-run
  ap_reset_t reset;           // --reset LINE: before read info, into the bootloader
  ap_reset_t after_reset;     // --after-reset LINE: after an update, to start the firmware
  uint32_t   reset_ms;        // --reset-ms N; 0: RESET_MS_DEFAULT
} ap_control_t;

enum
{
  ARG_OPTION_PORT = (1 << 0),
  ARG_OPTION_BAUD = (1 << 1),
  ARG_OPTION_FILE = (1 << 2),
  ARG_OPTION_RUN  = (1 << 3),
  ARG_OPTION_ADDR = (1 << 4),
};

enum
{
  MODE_CLI  = 0,
  MODE_DOWN = 1,
};

typedef struct
{
  uint8_t  mode;
  bool     is_udp;
  bool     is_audio;
  uint32_t arg_bits;
  char     port_str[AP_ARG_STR_MAX];
  uint32_t port_baud;
  char     file_str[AP_ARG_STR_MAX];
  bool     run_fw;
  uint8_t  type;
  uint32_t tx_block_len;

  // What -p means for the job that runs (apGetOption decides it once).
  ap_addr_t addr;

  // Long options: behaviour beyond the short options, all off unless given.
  bool          is_quiet;         // a machine-readable mode: no banner, echoes or closing lines
  bool          is_json;          // --json: standard output carries the run's events, not the transcript
  bool          is_help;          // --help
  bool          is_version;       // --version
  const char   *p_trace;          // --trace FILE ("-": standard error); nullptr: no trace
  bool          is_trace_all;     // --trace-all: every data byte of each packet
  const char   *p_report;         // --report FILE; nullptr: no report
  bool          is_scan;          // --scan: list the boards that answer on UDP
  uint32_t      wait_ms;          // --wait: how long answers are collected; 0: the job's default
  bool          is_list_ports;    // --list-ports: list the serial ports instead of a job
  const char   *p_boards;         // --boards LIST: flash every board of the list; nullptr: one board
  uint32_t      jobs;             // --jobs: boards flashed at once; 0: all
  const char   *p_log_dir;        // --log-dir: folder of the boards' logs and reports; nullptr: a new one
  bool          is_force;         // --force: flash a raw image that has no version record
  bool          has_image_check;  // --image-check: the image must be this one
  ap_image_id_t image_check;
  bool          is_info;       // --info: read the board's records, one line like --scan's
  const char   *p_read;        // --read FILE: save the board's image (--boards: a folder)
  bool          has_read_raw;  // --read-raw START LEN: save a range as it stands
  uint32_t      read_raw_start;
  uint32_t      read_raw_len;
  const char   *p_compare;       // --compare FILE: the board's image against FILE
  bool          is_read_back;    // --read-back: a download reads back what it wrote
  bool          is_skip_same;    // --skip-same: a download writes nothing to a board that holds the image
  uint32_t      block_size;      // --block-size: image bytes per write request; 0: the link's default
  const char   *p_ledger;        // --ledger FILE: a line per board per run appended; nullptr: none
  const char   *p_ledger_check;  // --ledger-check FILE: check a ledger's chain of lines
  bool          is_watch;        // --watch: with --boards, flash boards as they are plugged in
  uint32_t      count;           // --count N: with --watch, end after N boards; 0: until a stop request
  ap_control_t  control;         // --confirm-boot, --jump, --erase, --dry-run, --reset and theirs
} arg_option_t;

#endif
