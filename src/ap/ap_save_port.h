#ifndef SRC_AP_AP_SAVE_PORT_H_
#define SRC_AP_AP_SAVE_PORT_H_

#include <stdio.h>

#include "def.h"

// Platform layer of writing a file whole (ap_save, ap/port/<platform>).

// Pushes what was written to fp down to the disk; false on failure.
bool apSavePortSync(FILE *fp);

// Puts p_from in p_to's place in one step, replacing a file already there;
// false (errno set) on failure.
bool apSavePortReplace(const char *p_from, const char *p_to);

// The process's id, to name its temporary files.
uint32_t apSavePortPid(void);

#endif
