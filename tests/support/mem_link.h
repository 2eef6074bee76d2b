#ifndef TESTS_SUPPORT_MEM_LINK_H_
#define TESTS_SUPPORT_MEM_LINK_H_

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "cmd.h"
#include "wire_packet.h"

// An in-memory transport of the packet link. What the device sent waits in
// rx; every write is kept, and releases the next scripted reply (an empty
// one for a silent device) or else the standing answer. A test that drives
// a real line instead gives pull and send: rx is then filled from the line
// and writes go out on it.
typedef struct
{
  std::deque<uint8_t>               rx;
  std::vector<std::vector<uint8_t>> writes;
  std::deque<std::vector<uint8_t>>  replies;
  std::vector<uint8_t>              answer;
  std::vector<std::string>          calls;  // "open", "close", "flush", "write" in order
  bool                              open_ok                = true;
  uint32_t                          write_limit            = 0xFFFFFFFF;  // bytes one write takes at most
  uint32_t                          reads                  = 0;
  bool                              noise                  = false;  // a line that never stops sending
  int32_t                           pending                = -1;     // CMD_CTL_RX_PENDING's count: -1 cannot tell, -2 rx's size (after a pull of no wait)
  void (*pull)(std::deque<uint8_t> *p_rx, int wait_ms)     = nullptr;
  uint32_t (*send)(const uint8_t *p_data, uint32_t length) = nullptr;
} mem_link_t;

// Empties the link and its script; the record stays where it is.
void          memLinkReset(void);
mem_link_t   *memLink(void);
cmd_driver_t *memLinkDriver(void);
// Binds the bootloader client to this transport.
bool          memLinkBindBoot(void);

void memLinkAddReply(uint16_t cmd, uint16_t err, const std::vector<uint8_t> &data);
void memLinkAddDamagedReply(uint16_t cmd);  // a reply with a wrong checksum
void memLinkAddSilence(void);

// The last write, or nothing before the first.
std::vector<uint8_t> memLinkLastWrite(void);
uint16_t             memLinkRequestCmd(size_t index);
std::vector<uint8_t> memLinkRequestData(size_t index);
int                  memLinkCloseCount(void);

bool memLinkAllZero(const void *p_data, size_t length);

#endif
