#ifndef SRC_AP_AP_H_
#define SRC_AP_AP_H_

#include <stdio.h>

#include "ap_def.h"

// Exit statuses of the tool.
#define AP_EXIT_OK        0
#define AP_EXIT_FAIL      1
// A stop request ends with 128 plus its signal number: 130 for Ctrl-C,
// 143 for SIGTERM, 129 for SIGHUP.
#define AP_EXIT_SIGNAL_BASE 128

// Learns from the command line, before the banner, whether a
// machine-readable mode (no banner, echoes or closing lines) was chosen.
void apPreParse(int argc, char **argv);
void apInit(void);
void apMain(int argc, char **argv);
bool apGetOption(int argc, char **argv);
void apShowHelp(void);
[[noreturn]] void apExit(void);

// The options record, for the jobs and the tests.
arg_option_t *apGetArgOption(void);

// Status the exit path ends with unless an interrupt came first.
void apSetExitCode(int exit_code);

// Opens an image or WAV file for binary reading: a regular file only. On
// failure says why on the error stream ("Unable to open ...") and returns
// nullptr.
FILE *apFileOpen(const char *file_name);

// The system's reason an open of file_name failed (err: the errno the
// open left), on the error stream after the "Unable to open" line.
void apFileTellWhy(const char *file_name, int err);

// Opens an output file (--trace, --report) for binary writing: a new file
// or an existing regular file (emptied), never a device, FIFO, socket,
// symbolic link or folder, and without waiting. On refusal says why on the
// error stream, naming the option p_opt, and returns nullptr.
FILE *apFileCreate(const char *p_opt, const char *p_path);

// True when p_path names nothing yet or a regular file, so a file renamed
// into its place replaces only a file; else says why as apFileCreate does.
bool apFileCheckTarget(const char *p_opt, const char *p_path);

// Firmware image inspection.
int32_t  getFileSize(char *file_name);
uint32_t getFileCrc(char *file_name);
int32_t  getFileVersion(char *file_name, firm_ver_t *p_ver);

// Firmware download: true when "firm update: OK" was reached (with
// --skip-same: or the board was found to hold the image).
bool apDownMode(void);

// The jobs that look at a board without writing to it (--info, --read,
// --compare): true when the board answered (--info), its image was saved
// (--read), or it holds exactly the image (--compare).
bool apLookMode(void);

#endif
