#ifndef SRC_AP_THREAD_AUDIO_AUDIO_H_
#define SRC_AP_THREAD_AUDIO_AUDIO_H_

#include "ap_def.h"
#include "audio_def.h"

// Streams the WAV file of the options; true when the job did what was
// asked (streamed to the end, or stopped by a key).
bool audioMain(const arg_option_t *args);
// No answer too many has come on the stream's link (true when none opened).
bool audioIsInStep(void);
void audioDeInit(void);

// "ADDR:PORT" of the UDP device whose answers the stream takes; false over
// serial, or while none has answered.
bool audioPeer(char *p_peer, uint32_t length);

#endif
