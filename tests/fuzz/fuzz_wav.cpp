// WAV loading and block planning under arbitrary files and rooms.
//
// Input: one control byte (bit 0: UDP block size instead of serial), eight
// room counts of two bytes each (little-endian, an odd count included), then
// the WAV file itself, held in a buffer of exactly its size so any read past
// it is caught. The stream is played as the tool plays it, a bounded number
// of cycles, and every planned block must lie inside the file and the wire
// buffer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "audio_wav.h"

#define FUZZ_ROOMS 8

static void fuzzCheck(bool ok)
{
  if (!ok)
  {
    abort();
  }
}

static void fuzzPlayCycle(const std::vector<uint8_t> &file, const wavfile_header_t &header, uint32_t room,
                          uint32_t write_buf_len, int32_t *p_index, bool *p_end)
{
  uint8_t block[AUDIO_BLOCK_MAX_LEN];
  int64_t file_size = (int64_t)file.size();
  int32_t w_len = 0;

  // Each block spends at least one frame of room, or ends the cycle or the file.
  for (uint32_t n = 0; n <= room / 2 + 1; n++)
  {
    audio_block_t b;
    audio_plan_t plan = audioWavPlanBlock(room, w_len, write_buf_len, header.NumChannels, file_size, *p_index, &b);
    if (plan == AUDIO_PLAN_CYCLE_DONE)
    {
      return;
    }
    if (plan != AUDIO_PLAN_BLOCK)
    {
      *p_end = true;
      return;
    }
    fuzzCheck(b.r_len > 0 && (uint32_t)b.r_len * 2 <= write_buf_len);
    fuzzCheck(b.w_len > w_len && (uint32_t)b.w_len <= room);
    fuzzCheck(b.len > 0 && b.next_index == *p_index + b.len && b.next_index <= file_size);

    uint32_t len = audioWavBuildBlock(file.data(), file_size, *p_index, header.NumChannels, &b, block, sizeof(block));
    fuzzCheck(len == 4u * (uint32_t)(b.r_len + 1));
    uint32_t pos = (uint32_t)block[0] | ((uint32_t)block[1] << 8) | ((uint32_t)block[2] << 16) |
                   ((uint32_t)block[3] << 24);
    fuzzCheck(pos == (uint32_t)b.next_index);
    double percent = audioWavPercent(b.next_index, file_size);
    fuzzCheck(percent >= 0.0 && percent <= 100.0);
    w_len = b.w_len;
    *p_index = b.next_index;
  }
  abort();  // the cycle never ended
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const size_t head = 1 + 2 * FUZZ_ROOMS;
  wavfile_header_t header;

  if (size < head)
  {
    return 0;
  }
  uint32_t write_buf_len = (data[0] & 1) ? AUDIO_WRITE_BUF_LEN_UDP : AUDIO_WRITE_BUF_LEN_UART;
  std::vector<uint8_t> file(data + head, data + size);

  if (!audioWavReadHeader(file.data(), (uint32_t)file.size(), &header))
  {
    fuzzCheck(file.size() < AUDIO_WAV_HEADER_LEN);
    return 0;
  }
  audio_begin_t begin;
  uint8_t wire[AUDIO_BEGIN_LEN];
  std::string name((const char *)file.data(), file.size() < 200 ? file.size() : 200);
  audioWavFillBegin(&begin, data[0] >> 7, getFileNameFromPath(name.c_str()), header.SampleRate,
                    (int32_t)file.size());
  audioWavEncodeBegin(&begin, wire);

  if (!audioWavChannelsFit(header.NumChannels, write_buf_len))
  {
    return 0;
  }
  int32_t index = AUDIO_WAV_DATA_START;
  bool end = false;
  for (int cycle = 0; cycle < 64 && !end; cycle++)
  {
    const uint8_t *p = data + 1 + 2 * (cycle % FUZZ_ROOMS);
    uint32_t room = (uint32_t)p[0] | ((uint32_t)p[1] << 8);
    fuzzPlayCycle(file, header, room, write_buf_len, &index, &end);
  }
  return 0;
}
