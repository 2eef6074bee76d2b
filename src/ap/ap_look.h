#ifndef SRC_AP_AP_LOOK_H_
#define SRC_AP_AP_LOOK_H_

#include "ap_def.h"

// The jobs that look at a board without writing to it (--info, --read,
// --compare): true when the board answered (--info), its image was saved
// (--read), or it holds exactly the image (--compare).
bool apLookInfo(const arg_option_t *p_opt);
bool apLookRead(const arg_option_t *p_opt);
bool apLookCompare(const arg_option_t *p_opt);

#endif
