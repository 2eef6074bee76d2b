#ifndef TOOLS_DEVSIM_SIM_FAULT_H_
#define TOOLS_DEVSIM_SIM_FAULT_H_

#include "sim_def.h"
#include "sim_link.h"

// Misbehaviour on purpose, on a schedule given by options. A rule may be
// limited to one command code; counts are per rule.
typedef enum
{
  SIM_FAULT_FAIL,          // CMD:ERR[:N]  answer ERR (first N times, or always)
  SIM_FAULT_DROP_REQUEST,  // N[:CMD]      ignore the Nth request entirely
  SIM_FAULT_DROP_ANSWER,   // N[:CMD]      process the Nth request, send no answer
  SIM_FAULT_DROP_EVERY,    // N[:CMD]      same for every Nth
  SIM_FAULT_CORRUPT,       // CMD[:N]      invert the checksum byte
  SIM_FAULT_OVERLONG,      // CMD[:N]      announce a length above 2048
  SIM_FAULT_DELAY,         // MS[:CMD[:N]] hold the answer back (first N, or always)
  SIM_FAULT_SPLIT,         // MS[:CMD]     send the answer in two halves, MS apart
  SIM_FAULT_BUSY,          // MS           every request takes MS to handle
  SIM_FAULT_HOLD,          // CMD[:N]      send the answer only ahead of the next answer
  SIM_FAULT_DUPLICATE,     // CMD[:N]      send the answer, and again ahead of the next answer
  SIM_FAULT_LOG,           // CMD[:N]      send a log packet ahead of the answer
  SIM_FAULT_REPEAT,        // CMD[:N]      send the answer twice
  SIM_FAULT_CUT,           // CMD[:N]      leave out the answer's last data byte
  SIM_FAULT_MISPLACE,      // CMD[:N]      answer a read with the bytes of the next range
  SIM_FAULT_RETYPE,        // CMD:T[:N]    frame the answer as packet type T
} sim_fault_kind_t;

#define SIM_FAULT_ANY_CMD (-1)

bool simFaultAdd(sim_fault_kind_t kind, const char *arg);

// Called once per request, in this order.
bool     simFaultDropRequest(uint16_t cmd);
uint32_t simFaultBusyMs(void);
bool     simFaultFail(uint16_t cmd, uint16_t *p_err);
void     simFaultPlanAnswer(uint16_t cmd, sim_answer_plan_t *p_plan);
// True when this read request is to be answered from the wrong address.
bool     simFaultMisplace(uint16_t cmd);

#endif
