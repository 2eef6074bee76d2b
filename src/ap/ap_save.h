#ifndef SRC_AP_AP_SAVE_H_
#define SRC_AP_AP_SAVE_H_

#include <stddef.h>

// Files the tool writes whole: the run report, a --boards run's
// boards.json and an image read from a board. Each is written to a
// temporary file beside its path (PATH.tmp-PID), pushed to the disk and
// renamed into place, so the path holds the previous file or the whole new
// one, never a part of one; a run killed outright leaves it as it was.
// Main thread only.

// Before a job: true when p_path can take such a file (nothing there yet or
// a regular file, in a folder that takes a new file). Else one line on
// standard error naming the option p_opt, and false.
bool apSaveCheck(const char *p_opt, const char *p_path);

// Writes length bytes at p_path whole. False, with errno saying why, when
// it could not: the path is then as it was and no temporary file is left.
bool apSaveFile(const char *p_path, const void *p_data, size_t length);

#endif
