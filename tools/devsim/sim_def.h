#ifndef TOOLS_DEVSIM_SIM_DEF_H_
#define TOOLS_DEVSIM_SIM_DEF_H_

#include "def.h"
#include "cmd.h"

// One answer of the device model: error code and data, or no answer at all.
typedef struct
{
  bool     answer;
  uint16_t err;
  uint32_t length;
  uint8_t  data[CMD_MAX_DATA_LENGTH];
} sim_reply_t;

// Request counters, kept per command code for the exit summary.
#define SIM_CMD_COUNT_MAX 0x30

typedef struct
{
  uint32_t requests;
  uint32_t answers;
  uint32_t bad_packets;  // checksum or length rejected by the receiver
  uint32_t other_types;  // packets that are not commands
  uint32_t per_cmd[SIM_CMD_COUNT_MAX];
  uint32_t unknown_cmds;
} sim_stats_t;

#endif
