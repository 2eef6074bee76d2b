#ifndef SRC_AP_AP_ERR_H_
#define SRC_AP_AP_ERR_H_

#include <stdint.h>

// The result codes a run can end with, each with its name and what to
// check, in one table: the download, the stream, the run report and
// --boards take their names and hints from here, and the manual page and
// the README list the same rows (a test compares them).

typedef struct
{
  uint16_t    code;
  const char *name;  // as in err_code.h
  const char *hint;  // what happened and what to check, for the user
} ap_err_row_t;

// The rows, in code order, and their count.
const ap_err_row_t *apErrTable(uint32_t *p_count);

// The name of a code, or nullptr for 0 and for a code outside the table.
const char *apErrName(uint16_t code);

// What to check for a code, or nullptr for 0 and for a code outside the
// table.
const char *apErrHint(uint16_t code);

// Prints the code's line on standard error: "0xNNNN NAME: hint". Nothing
// for 0 (no failure); a code outside the table is said to be unknown.
void apErrTell(uint16_t code);

// A stop request as the user made it ("Ctrl-C", "SIGTERM", "a hang-up
// (SIGHUP)"), by its signal number.
const char *apErrStopName(int sig);

#endif
