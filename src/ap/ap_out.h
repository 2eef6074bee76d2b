#ifndef SRC_AP_AP_OUT_H_
#define SRC_AP_AP_OUT_H_

// The lines that are a job's result (--info, --scan, --list-ports,
// --version, --ledger-check, and each board's line of --boards --info):
// printed on standard output, which is unbuffered, and remembered when they
// could not be written whole (a full disk, a closed pipe), so that a run
// whose result was lost does not pass. Main thread only.

// printf to standard output; false when the text was not written whole.
bool apOutPrintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// True when every result line, and standard output itself, was written
// whole; else false with errno saying why.
bool apOutIsWhole(void);

#endif
