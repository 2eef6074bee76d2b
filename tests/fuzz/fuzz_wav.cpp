// WAV loading, format description, sample conversion and block planning
// under arbitrary files and rooms.
//
// Input: one control byte (bit 0: UDP block size instead of serial), eight
// room counts of two bytes each (little-endian, an odd count included), then
// the WAV file itself, held in a buffer of exactly its size so any read past
// it is caught. The file is described as the tool describes it; a file it
// would stream is played as the tool plays it, a bounded number of cycles,
// and every planned block must lie inside the stream and the wire buffer.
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

static void fuzzPlayCycle(const std::vector<uint8_t> &file, const audio_wav_format_t &format, uint32_t room,
                          uint32_t write_buf_len, int32_t *p_index, bool *p_end)
{
  uint8_t block[AUDIO_BLOCK_MAX_LEN];
  int64_t file_size   = (int64_t)file.size();
  int64_t stream_size = format.stream_size;
  int32_t w_len       = 0;

  // Each block spends at least one frame of room, or ends the cycle or the file.
  for (uint32_t n = 0; n <= room / 2 + 1; n++)
  {
    audio_block_t b;
    audio_plan_t  plan = audioWavPlanBlock(room, w_len, write_buf_len, format.stream_channels, stream_size, *p_index, &b);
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
    fuzzCheck(b.len > 0 && b.next_index == *p_index + b.len && b.next_index <= stream_size);

    uint32_t len = audioWavBuildStreamBlock(&format, file.data(), file_size, *p_index, &b, block, sizeof(block));
    fuzzCheck(len == 4u * (uint32_t)(b.r_len + 1));
    uint32_t pos = (uint32_t)block[0] | ((uint32_t)block[1] << 8) | ((uint32_t)block[2] << 16) |
                   ((uint32_t)block[3] << 24);
    fuzzCheck(pos == (uint32_t)b.next_index);
    double percent = audioWavPercent(b.next_index, stream_size);
    fuzzCheck(percent >= 0.0 && percent <= 100.0);
    w_len    = b.w_len;
    *p_index = b.next_index;
  }
  abort();  // the cycle never ended
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const size_t     head = 1 + 2 * FUZZ_ROOMS;
  wavfile_header_t header;

  if (size < head)
  {
    return 0;
  }
  uint32_t             write_buf_len = (data[0] & 1) ? AUDIO_WRITE_BUF_LEN_UDP : AUDIO_WRITE_BUF_LEN_UART;
  std::vector<uint8_t> file(data + head, data + size);

  if (!audioWavReadHeader(file.data(), (uint32_t)file.size(), &header))
  {
    fuzzCheck(file.size() < AUDIO_WAV_HEADER_LEN);
    return 0;
  }
  audio_wav_format_t format;
  if (!audioWavDescribe(file.data(), (int64_t)file.size(), &format))
  {
    fuzzCheck(format.kind == AUDIO_WAV_REFUSED && format.reason[0] != 0 &&
              memchr(format.reason, 0, sizeof(format.reason)) != nullptr);
    return 0;
  }
  if (format.kind == AUDIO_WAV_AS_IS)
  {
    // As is, the header's own fields are streamed.
    fuzzCheck(format.stream_channels == header.NumChannels && format.sample_rate == header.SampleRate &&
              format.stream_size == (int64_t)file.size() && format.stream_channels <= 2);
  }
  else
  {
    fuzzCheck(format.kind == AUDIO_WAV_CONVERT && format.stream_channels == 2 && format.channels >= 1);
    fuzzCheck(format.data_start >= 12 && format.data_start + format.frames * format.block_align <= (int64_t)file.size());
    fuzzCheck(format.stream_size == AUDIO_WAV_DATA_START + 4 * format.frames && format.stream_size <= INT32_MAX);
  }

  audio_begin_t begin;
  uint8_t       wire[AUDIO_BEGIN_LEN];
  std::string   name((const char *)file.data(), file.size() < 200 ? file.size() : 200);
  audioWavFillBegin(&begin, data[0] >> 7, getFileNameFromPath(name.c_str()), format.sample_rate,
                    (int32_t)format.stream_size);
  audioWavEncodeBegin(&begin, wire);

  if (!audioWavChannelsFit(format.stream_channels, write_buf_len))
  {
    return 0;
  }
  int32_t index = AUDIO_WAV_DATA_START;
  bool    end   = false;
  for (int cycle = 0; cycle < 64 && !end; cycle++)
  {
    const uint8_t *p    = data + 1 + 2 * (cycle % FUZZ_ROOMS);
    uint32_t       room = (uint32_t)p[0] | ((uint32_t)p[1] << 8);
    fuzzPlayCycle(file, format, room, write_buf_len, &index, &end);
  }
  return 0;
}
