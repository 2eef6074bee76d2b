#ifndef SRC_AP_AP_DOWN_H_
#define SRC_AP_AP_DOWN_H_

#include "ap_def.h"

// Firmware download of the image p_opt names: true when "firm update: OK"
// was reached (with --skip-same: or the board was found to hold the image).
bool apDownMode(const arg_option_t *p_opt);

#endif
