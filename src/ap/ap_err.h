#ifndef SRC_AP_AP_ERR_H_
#define SRC_AP_AP_ERR_H_

#include <stdint.h>

#include <string>

// The result codes a run can end with, each with its name and what to
// check, in one table: the download, the stream, the jobs that look at a
// board, the run report and --boards take their names and hints from here.
// A hint fits the run it is told in: it names only the options, jobs and
// parts the run has (no -f in a --read-raw, no flashing in a stream, no
// baud rate or cable over UDP, where it names the network and the board's
// address instead). The manual page and the README list each code's hint
// as a serial download tells it (a test compares them).

typedef struct
{
  uint16_t    code;
  const char *name;  // as in err_code.h
  const char *hint;  // as a serial download tells it
} ap_err_row_t;

// The job a hint is told in.
typedef enum
{
  AP_ERR_JOB_DOWNLOAD,
  AP_ERR_JOB_STREAM,     // -m audio
  AP_ERR_JOB_INFO,       // --info
  AP_ERR_JOB_READ,       // --read, the image its tag names
  AP_ERR_JOB_READ_RAW,   // --read with --read-raw
  AP_ERR_JOB_COMPARE,    // --compare
  AP_ERR_JOB_JUMP,       // --jump
  AP_ERR_JOB_ERASE,      // --erase, the tag block and the image its tag names
  AP_ERR_JOB_ERASE_LEN,  // --erase with --erase-len
} ap_err_job_t;

// The UDP board whose answers were taken, "ADDR:PORT"; false when none has
// answered yet.
typedef bool (*ap_err_peer_fn_t)(char *p_peer, uint32_t length);

typedef struct
{
  ap_err_job_t     job;
  bool             is_udp;
  bool             in_boards;   // the parent of --boards: a board is named by the list, not by -p
  const char      *p_board;     // UDP: the board -p (or the list) names, "ADDR:PORT"; nullptr for a broadcast
  ap_err_peer_fn_t peer;        // nullptr: no peer is asked for
  bool             is_dry_run;  // --dry-run: nothing is written, erased or started
  bool             in_watch;    // --watch: a board is in a slot, whose port the list found when it came
} ap_err_run_t;

// The run the hints fit, set once the job is known (the default: a serial
// download). The texts are copied.
void apErrSetRun(const ap_err_run_t *p_run);

// The link of the run set and the board it names (nullptr: a broadcast),
// for a run of many boards that tells each board's codes; no peer is asked.
void apErrSetLink(bool is_udp, const char *p_board);

// From here on the run waits for the firmware the board was told to start
// (the boot check of --confirm-boot): a silence is that firmware's, not the
// bootloader's.
void apErrSetStarting(void);

// The rows, in code order, and their count.
const ap_err_row_t *apErrTable(uint32_t *p_count);

// The name of a code, or nullptr for 0 and for a code outside the table.
const char *apErrName(uint16_t code);

// A code's hint for the run set; "" for 0 and a code outside the table.
std::string apErrHint(uint16_t code);

// Prints the code's line on standard error: "0xNNNN NAME: hint". Nothing
// for 0 (no failure); a code outside the table is said to be unknown.
void apErrTell(uint16_t code);

// What carries the run's packets, as a message names it: "the line" over
// serial, "the network" over UDP; and what to check when the bytes it
// carried were wrong: "-b and the cable", "the network to ADDR:PORT".
const char *apErrCarrier(void);
std::string apErrCarrierCheck(void);

// A stop request as the user made it ("Ctrl-C", "SIGTERM", "a hang-up
// (SIGHUP)"), by its signal number.
const char *apErrStopName(int sig);

#endif
