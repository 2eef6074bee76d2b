#ifndef TESTS_SUPPORT_WIRE_PACKET_H_
#define TESTS_SUPPORT_WIRE_PACKET_H_

#include <stdint.h>

#include <string>
#include <vector>

// One packet of the link in wire layout, built here apart from the code
// under test: 0x02 0xFD, type, command and error code (low byte first), the
// data length (the data's own when length is negative; another value makes
// a packet that lies about it), the data, and the checksum that makes the
// sum of all bytes 0.
std::vector<uint8_t> wirePacket(uint8_t type, uint16_t cmd, uint16_t err, const std::vector<uint8_t> &data,
                                int length = -1);

// The same as text, for helpers that move strings.
std::string wirePacketText(uint8_t type, uint16_t cmd, uint16_t err, const std::string &data);

#endif
