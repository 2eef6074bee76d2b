/*
 * One include that brings in the hardware settings and module headers.
 */
#ifndef SRC_HW_HW_H_
#define SRC_HW_HW_H_

#include "hw_def.h"

#include "cli.h"
#include "cmd.h"
#include "uart.h"

void hwInit(void);

#endif
