#ifndef TOOLS_DEVSIM_SIM_LINK_H_
#define TOOLS_DEVSIM_SIM_LINK_H_

#include "sim_def.h"
#include "sim_port.h"

// How one answer leaves the device; filled by the fault schedule.
typedef struct
{
  bool     drop;          // not sent at all
  bool     corrupt;       // checksum byte inverted
  bool     overlong;      // length field announces more than 2048 bytes
  uint32_t delay_ms;      // held back before the first byte
  uint32_t split_gap_ms;  // sent in two halves with this pause between them
  bool     hold;          // kept back and sent just ahead of the next answer (late)
  bool     duplicate;     // sent, and sent again just ahead of the next answer
  bool     log;           // a log packet goes just ahead of it
  bool     repeat;        // sent a second time right after the first
  bool     cut;           // its last data byte left out (a short answer)
  int32_t  type;          // its packet type; -1: the board's framing of every answer
} sim_answer_plan_t;

// The device side of the packet link over one transport. pace_baud > 0
// limits both directions to pace_baud / 10 bytes per second. A paced line
// watches the clock near each byte's time, to deliver it exactly (a core
// busy while bytes flow); with pace_sleep it sleeps until then instead, and
// each byte may come a timer's slack late.
bool          simLinkInit(sim_port_t *p_port, uint32_t pace_baud, bool pace_sleep);
// Moves received bytes towards the receiver, waiting up to wait_us for
// them (SIM_PORT_WAIT_FOREVER: until they come); -1 at end of input.
int32_t       simLinkPoll(uint32_t wait_us);
// The next request packet, or nullptr when none is complete yet.
cmd_packet_t *simLinkReceive(void);
// Sends the reply to command cmd as the plan says; false on a transport error.
// Answers held back (late or duplicated) go out in the same write, just
// ahead of the next answer and of its log packet, so the tool meets them
// while it waits for that answer.
bool          simLinkAnswer(uint16_t cmd, const sim_reply_t *p_reply, const sim_answer_plan_t *p_plan);
// How answers are framed: type (PKT_TYPE_RESP normally) and command code
// (-1: the request's own; a device that does not echo codes sends another).
void          simLinkAnswerForm(uint8_t type, int32_t cmd);
// Sends one piece of garbage that never starts a packet (no 0x02 byte):
// 4096 bytes on a byte stream (waiting while it is full), one send unit
// (a datagram) on a packet transport.
bool          simLinkNoise(void);
// How long a poll between two pieces of noise may wait: none on a byte
// stream, which is kept full; 1 ms between datagrams.
uint32_t      simLinkNoiseGapMs(void);

#endif
