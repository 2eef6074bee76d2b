#ifndef SRC_COMMON_HW_INCLUDE_CLI_H_
#define SRC_COMMON_HW_INCLUDE_CLI_H_

#include "hw_def.h"

bool cliInit(void);

#endif
