#ifndef SRC_AP_AP_H_
#define SRC_AP_AP_H_

#include "ap_def.h"

// Learns from the command line, before the banner, whether a
// machine-readable mode (no banner, echoes or closing lines) was chosen.
void              apPreParse(int argc, char **argv);
void              apInit(void);
void              apMain(int argc, char **argv);
bool              apGetOption(int argc, char **argv);
void              apShowHelp(void);
[[noreturn]] void apExit(void);

// The options record, for the tests.
arg_option_t *apGetArgOption(void);

// Status the exit path ends with unless an interrupt came first.
void apSetExitCode(int exit_code);

#endif
