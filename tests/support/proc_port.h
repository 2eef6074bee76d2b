#ifndef TESTS_SUPPORT_PROC_PORT_H_
#define TESTS_SUPPORT_PROC_PORT_H_

#include "proc.h"
#include "test_clock.h"

// What each platform's process helpers supply to the shared ones.

// Moves whatever is readable into p->out / p->err, waiting at most wait_ms;
// true when something arrived.
bool procPump(proc_t *p, unsigned wait_ms);

#endif
