#ifndef SRC_AP_AP_LEDGER_H_
#define SRC_AP_AP_LEDGER_H_

#include <stdint.h>

#include <string>
#include <vector>

// The ledger (--ledger FILE): one JSON line per board per run, appended to
// a file that many runs on one machine share, for the record of every unit
// a station flashed. Each line is appended whole: under a lock all runs
// take (ap_ledger_port.h), in one write at the file's end, then pushed to
// the disk; a line the disk did not take whole is cut away again and the
// run fails. Each line carries the SHA-256 of the line before it ("prev";
// 64 zeros for the first), so a line changed or taken out shows in the
// next line's "prev" (--ledger-check). Main thread only.

#define LEDGER_VERSION 1

// What the run knows beside its report: its command line, and for a board
// of --boards or --watch the parent's view of it.
typedef struct
{
  std::vector<std::string> options;      // the run's words after the program's name
  std::string              board;        // --boards, --watch: the board as the summary names it ("" alone)
  std::string              slot;         // --watch: the slot that took it ("" otherwise)
  std::string              report;       // the report's path; "" when none was kept
  bool                     has_outcome;  // the parent judged the board: the fields below
  std::string              outcome;      // "ok", "fail", "interrupted"
  std::string              step;         // the failing step, "" when none
  uint16_t                 err;
  uint32_t                 ms;
  std::string              vid_pid;  // the port as the parent found it ("" when not a USB port)
  std::string              serial;
  std::string              location;
} ledger_run_t;

// Before any job: the ledger at p_path can be written (a new file, made
// now, or an existing regular file; a device, FIFO, socket, link or folder
// is refused as a report's path is). False with one line on standard error.
bool ledgerOpen(const char *p_path);
bool ledgerIsOn(void);

// The line for a run from its report's JSON text ("" when the run left
// none) and exit status; prev is the SHA-256 of the line before it.
std::string ledgerLine(const std::string &report_text, int status, const ledger_run_t &run, const std::string &prev);

// Appends the run's line. False, with one line on standard error, when it
// was not written whole (the file is then as it was) or not pushed to the
// disk.
bool ledgerAppend(const std::string &report_text, int status, const ledger_run_t &run);

// --ledger-check FILE: prints the count of lines and "intact" with the last
// line's SHA-256, or the first line that breaks the chain and why. True
// when intact.
bool ledgerCheck(const char *p_path);

#endif
