/*
 * Builds a packet as header, data and closing checksum, with the text form wrapping the byte form.
 */
#include "wire_packet.h"

#include "le_bytes.h"

std::vector<uint8_t> wirePacket(uint8_t type, uint16_t cmd, uint16_t err, const std::vector<uint8_t> &data,
                                int length)
{
  uint16_t             len = length < 0 ? (uint16_t)data.size() : (uint16_t)length;
  std::vector<uint8_t> pkt = {0x02, 0xFD, type};
  uint8_t              sum = 0;

  pkt.reserve(9 + data.size() + 1);
  leAppend(&pkt, cmd, 2);
  leAppend(&pkt, err, 2);
  leAppend(&pkt, len, 2);
  for (uint8_t b : data)
  {
    pkt.push_back(b);
  }
  for (uint8_t b : pkt)
  {
    sum = (uint8_t)(sum + b);
  }
  // Type 0, command 2, error 0 and no data add up to 0x02 + 0xFD + 0x02 = 0x101, so sum is 0x01
  // and the checksum 0xFF.
  pkt.push_back((uint8_t)(0 - sum));
  return pkt;
}

std::string wirePacketText(uint8_t type, uint16_t cmd, uint16_t err, const std::string &data)
{
  std::vector<uint8_t> pkt = wirePacket(type, cmd, err, std::vector<uint8_t>(data.begin(), data.end()));

  return std::string(pkt.begin(), pkt.end());
}
