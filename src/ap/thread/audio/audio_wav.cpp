#include "audio_wav.h"

#include <string.h>

static int32_t audioWavGet32(const uint8_t *p)
{
  return (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24));
}

static int16_t audioWavGet16(const uint8_t *p)
{
  return (int16_t)((uint16_t)p[0] | ((uint16_t)p[1] << 8));
}

static void audioWavPut32(uint8_t *p, uint32_t value)
{
  p[0] = (uint8_t)(value >> 0);
  p[1] = (uint8_t)(value >> 8);
  p[2] = (uint8_t)(value >> 16);
  p[3] = (uint8_t)(value >> 24);
}

static void audioWavPut16(uint8_t *p, int16_t value)
{
  p[0] = (uint8_t)((uint16_t)value >> 0);
  p[1] = (uint8_t)((uint16_t)value >> 8);
}

bool audioWavReadHeader(const uint8_t *p_bytes, uint32_t length, wavfile_header_t *p_header)
{
  if (p_bytes == nullptr || length < AUDIO_WAV_HEADER_LEN)
  {
    return false;
  }
  memcpy(p_header->ChunkID, &p_bytes[0], 4);
  p_header->ChunkSize     = audioWavGet32(&p_bytes[4]);
  memcpy(p_header->Format, &p_bytes[8], 4);
  memcpy(p_header->Subchunk1ID, &p_bytes[12], 4);
  p_header->Subchunk1Size = audioWavGet32(&p_bytes[16]);
  p_header->AudioFormat   = audioWavGet16(&p_bytes[20]);
  p_header->NumChannels   = audioWavGet16(&p_bytes[22]);
  p_header->SampleRate    = audioWavGet32(&p_bytes[24]);
  p_header->ByteRate      = audioWavGet32(&p_bytes[28]);
  p_header->BlockAlign    = audioWavGet16(&p_bytes[32]);
  p_header->BitsPerSample = audioWavGet16(&p_bytes[34]);
  memcpy(p_header->Subchunk2ID, &p_bytes[36], 4);
  p_header->Subchunk2Size = audioWavGet32(&p_bytes[40]);
  return true;
}

bool audioWavChannelsFit(int32_t channels, uint32_t write_buf_len)
{
  int64_t stage_need = (int64_t)channels * (int64_t)(write_buf_len / 2) * 2;

  return channels >= 0 && stage_need <= AUDIO_WAV_STAGE_LEN;
}

audio_plan_t audioWavPlanBlock(uint32_t room, int32_t w_len, uint32_t write_buf_len,
                               int32_t channels, int64_t file_size, int32_t file_index,
                               audio_block_t *p_block)
{
  // The room is compared as a signed count: a reply above 2^31 - 1 is no room.
  int64_t room_left = (int64_t)(int32_t)room - w_len;
  int64_t slots;
  int64_t remain;
  int64_t len;

  if (!audioWavChannelsFit(channels, write_buf_len))
  {
    return AUDIO_PLAN_REFUSED;
  }
  if (room_left <= 0)
  {
    return AUDIO_PLAN_CYCLE_DONE;
  }
  slots = room_left < (int64_t)write_buf_len ? room_left : (int64_t)write_buf_len;
  // Less than one frame of room left: sending nothing would not spend it,
  // so the cycle ends and the device is asked again.
  if (slots / 2 == 0)
  {
    return AUDIO_PLAN_CYCLE_DONE;
  }
  p_block->r_len = (int32_t)(slots / 2);
  p_block->w_len = w_len + 2 * p_block->r_len;

  // Positions travel as 32-bit words: nothing past 2 GiB - 1 is streamed.
  if (file_size > INT32_MAX)
  {
    file_size = INT32_MAX;
  }
  remain = file_size - file_index;
  if (remain < 0)
  {
    return AUDIO_PLAN_FILE_END;
  }
  len = (int64_t)channels * p_block->r_len * 2;
  if (len > remain)
  {
    len = remain;
  }
  if (len == 0)
  {
    return AUDIO_PLAN_FILE_END;
  }
  p_block->len        = (int32_t)len;
  p_block->next_index = (int32_t)(file_index + len);
  return AUDIO_PLAN_BLOCK;
}

uint32_t audioWavBuildBlock(const uint8_t *p_file, int64_t file_size, int32_t file_index,
                            int32_t channels, const audio_block_t *p_block,
                            uint8_t *p_out, uint32_t out_size)
{
  // Zeroed each time: frames past the file's end must be silence, not the
  // bytes of an earlier block.
  uint8_t  stage[AUDIO_WAV_STAGE_LEN] = {0};
  int64_t  r_len = p_block->r_len;
  int64_t  len   = p_block->len;
  uint32_t block_len;

  if (channels < 1 || r_len < 0 || len < 0 || file_index < 0 ||
      len > (int64_t)channels * r_len * 2 || (int64_t)channels * r_len * 2 > AUDIO_WAV_STAGE_LEN ||
      (int64_t)file_index + len > file_size)
  {
    return 0;
  }
  if (4 * (r_len + 1) > (int64_t)out_size)
  {
    return 0;
  }
  block_len = (uint32_t)(4 * (r_len + 1));

  if (len > 0)
  {
    memcpy(stage, &p_file[file_index], (size_t)len);
  }
  audioWavPut32(&p_out[0], (uint32_t)(file_index + len));
  for (int64_t i = 0; i < r_len; i++)
  {
    uint8_t *p_frame = &p_out[4 + 4 * i];

    if (channels == 2)
    {
      audioWavPut16(&p_frame[0], audioWavGet16(&stage[4 * i]));
      audioWavPut16(&p_frame[2], audioWavGet16(&stage[4 * i + 2]));
    }
    else
    {
      int16_t sample = audioWavGet16(&stage[2 * i]);

      audioWavPut16(&p_frame[0], sample);
      audioWavPut16(&p_frame[2], sample);
    }
  }
  return block_len;
}

double audioWavPercent(int64_t file_index, int64_t file_size)
{
  if (file_size <= 0)
  {
    return 0.0;
  }
  return (double)file_index * 100.0 / (double)file_size;
}

const char *getFileNameFromPath(const char *path)
{
  const char *p_name = path;

  for (const char *p = path; *p != 0; p++)
  {
    if (*p == '/' || *p == '\\')
    {
      p_name = p + 1;
    }
  }
  return p_name;
}

void audioWavFillBegin(audio_begin_t *p_begin, uint8_t hw_type, const char *file_name,
                       int32_t sample_rate, int32_t file_size)
{
  memset(p_begin, 0, sizeof(audio_begin_t));
  p_begin->hw_type = hw_type;
  // A name of 128 characters or more fills the field without a terminator.
  memcpy(p_begin->file_name, file_name, strnlen(file_name, sizeof(p_begin->file_name)));
  p_begin->sample_rate = (uint32_t)sample_rate;
  p_begin->file_size   = (uint32_t)file_size;
  p_begin->file_type   = 0;
}

void audioWavEncodeBegin(const audio_begin_t *p_begin, uint8_t *p_out)
{
  memset(p_out, 0, AUDIO_BEGIN_LEN);
  p_out[0] = p_begin->hw_type;
  memcpy(&p_out[1], p_begin->file_name, sizeof(p_begin->file_name));
  audioWavPut32(&p_out[132], p_begin->sample_rate);
  audioWavPut32(&p_out[136], p_begin->file_size);
  p_out[140] = p_begin->file_type;
}
