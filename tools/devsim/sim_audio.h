#ifndef TOOLS_DEVSIM_SIM_AUDIO_H_
#define TOOLS_DEVSIM_SIM_AUDIO_H_

#include "sim_def.h"

typedef struct
{
  uint32_t    room;         // FIFO size in 16-bit sample slots
  bool        room_fixed;   // READY always answers room, whatever the FIFO holds
  uint32_t    drain_steps;  // 0: room frees as samples play; N: in room/N pieces,
                            // each once played whole (a sound DMA's half-buffer is 2)
  uint32_t    fall_at;      // from this room request on (1: the first; 0: never) the FIFO
  uint32_t    fall_room;    // holds only this many slots: rooms that fall and stay low
  const char *record;       // WAV of every received frame, written at exit
  const char *record_log;   // one line per block (cmd position frames), per
                            // accepted announcement (0x0021 file_size sample_rate)
                            // and per room answered (0x0023 room)
} sim_audio_cfg_t;

typedef struct
{
  uint32_t violations;  // blocks larger than the room left of the last report
  uint32_t underruns;   // FIFO ran dry while a stream was under way
  uint32_t blocks;
  uint64_t frames;
} sim_audio_stats_t;

bool                     simAudioInit(const sim_audio_cfg_t *p_cfg);
// Plays the FIFO in real time up to now; called before each request (the
// model is kept by the clock, not by being called).
void                     simAudioTick(void);
// Handles an audio command; false when the code is none of its own.
bool                     simAudioHandle(uint16_t cmd, const uint8_t *p_data, uint32_t length, sim_reply_t *p_reply);
const sim_audio_stats_t *simAudioStats(void);
bool                     simAudioDeInit(void);  // writes the recording

#endif
