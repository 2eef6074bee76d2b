#ifndef TESTS_SUPPORT_BOOT_FAKE_LINK_H_
#define TESTS_SUPPORT_BOOT_FAKE_LINK_H_

#include <stdint.h>

#include <vector>

#include "cmd.h"
#include "wire_packet.h"

// An in-memory transport: every packet written is recorded, and each write
// releases the next scripted reply (or nothing, for a silent device).

void fakeLinkReset(void);
const cmd_driver_t *fakeLinkDriver(void);
// Binds the bootloader client to this transport.
bool fakeLinkBindBoot(void);

void fakeLinkAddReply(uint16_t cmd, uint16_t err, const std::vector<uint8_t> &data);
void fakeLinkAddDamagedReply(uint16_t cmd);  // a reply with a wrong checksum
void fakeLinkAddSilence(void);

const std::vector<std::vector<uint8_t>> &fakeLinkRequests(void);
uint16_t fakeLinkRequestCmd(size_t index);
std::vector<uint8_t> fakeLinkRequestData(size_t index);
int fakeLinkCloseCount(void);

bool fakeLinkAllZero(const void *p_data, size_t length);

#endif
