#ifndef TESTS_SUPPORT_CAPTURE_PORT_H_
#define TESTS_SUPPORT_CAPTURE_PORT_H_

#include <stdio.h>

// A temporary file of this process alone, opened for reading and writing and
// gone once closed; nullptr when none can be made.
FILE *captureTempFile(void);

#endif
