#include "audio_wav.h"

#include <stdio.h>
#include <string.h>

#include <cmath>

#define WAV_FORMAT_PCM        0x0001
#define WAV_FORMAT_IEEE_FLOAT 0x0003
#define WAV_FORMAT_EXTENSIBLE 0xFFFE

#define WAV_FMT_LEN      16  // the fmt fields every format has
#define WAV_FMT_EXT_LEN  40  // with the extensible fields
#define WAV_FIXED_FMT_AT 20  // where the 44-byte header keeps them

#define WAV_ONLY_SAMPLES "only PCM and IEEE float WAV files are streamed"

// Stream positions are 32-bit words.
#define WAV_STREAM_SIZE_MAX 0x7FFFFFFFLL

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
  p_header->ChunkSize = audioWavGet32(&p_bytes[4]);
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

// Where a chunk lies; found is false when the walk did not meet it.
typedef struct
{
  bool    found;
  int64_t at;   // first byte of the chunk's body
  int64_t len;  // its length as declared, cut to what the file holds
} wav_chunk_t;

static uint32_t audioWavGetU32(const uint8_t *p)
{
  return (uint32_t)audioWavGet32(p);
}

static uint16_t audioWavGetU16(const uint8_t *p)
{
  return (uint16_t)audioWavGet16(p);
}

// The first "fmt " and "data" chunks of a RIFF WAVE file. Sizes may lie: a
// body is cut to the file, and the walk stops where a size leads past it.
static void audioWavWalkChunks(const uint8_t *p_file, int64_t file_size, wav_chunk_t *p_fmt, wav_chunk_t *p_data)
{
  int64_t at = 12;

  *p_fmt  = {false, 0, 0};
  *p_data = {false, 0, 0};
  if (file_size < 12 || memcmp(&p_file[0], "RIFF", 4) != 0 || memcmp(&p_file[8], "WAVE", 4) != 0)
  {
    return;
  }
  while (at + 8 <= file_size && !(p_fmt->found && p_data->found))
  {
    int64_t     size  = audioWavGetU32(&p_file[at + 4]);
    wav_chunk_t chunk = {true, at + 8, size};

    if (chunk.len > file_size - chunk.at)
    {
      chunk.len = file_size - chunk.at;
    }
    if (!p_fmt->found && memcmp(&p_file[at], "fmt ", 4) == 0)
    {
      *p_fmt = chunk;
    }
    else if (!p_data->found && memcmp(&p_file[at], "data", 4) == 0)
    {
      *p_data = chunk;
    }
    // Bodies of odd length are followed by one pad byte.
    at += 8 + size + (size & 1);
  }
}

// The extensible subformat GUID: the format code in its first two bytes,
// then the fixed tail shared by all the WAVE subformats.
static bool audioWavSubformat(const uint8_t *p_guid, uint16_t *p_format)
{
  static const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

  *p_format = audioWavGetU16(p_guid);
  return memcmp(&p_guid[2], tail, sizeof(tail)) == 0;
}

// Names of the compressed formats a user is likely to meet.
static const char *audioWavCompressedName(uint16_t format)
{
  // clang-format off
  static const struct { uint16_t code; const char *name; } names[] = {
    {0x0002, "Microsoft ADPCM"}, {0x0006, "A-law"},      {0x0007, "mu-law"},
    {0x0011, "IMA ADPCM"},       {0x0031, "GSM 6.10"},   {0x0040, "G.721 ADPCM"},
    {0x0050, "MPEG"},            {0x0055, "MPEG Layer 3"}, {0x00FF, "AAC"},
    {0x0161, "Windows Media Audio"}, {0x2000, "AC-3"},  {0xF1AC, "FLAC"},
  };
  // clang-format on

  for (const auto &n : names)
  {
    if (n.code == format)
    {
      return n.name;
    }
  }
  return nullptr;
}

static bool audioWavRefuse(audio_wav_format_t *p_format, const char *reason)
{
  p_format->kind = AUDIO_WAV_REFUSED;
  snprintf(p_format->reason, sizeof(p_format->reason), "%s", reason);
  return false;
}

// The sample encoding named by the format code and the sample width; false
// with the reason when no PCM or float layout fits.
static bool audioWavSampleLayout(audio_wav_format_t *p_format, int32_t bits)
{
  char        text[sizeof(p_format->reason)];
  const char *name = audioWavCompressedName(p_format->format);

  if (p_format->format == WAV_FORMAT_PCM && bits >= 1 && bits <= 32)
  {
    p_format->sample_bytes = (uint32_t)(bits + 7) / 8;
    p_format->is_float     = false;
    return true;
  }
  if (p_format->format == WAV_FORMAT_IEEE_FLOAT && (bits == 32 || bits == 64))
  {
    p_format->sample_bytes = (uint32_t)bits / 8;
    p_format->is_float     = true;
    return true;
  }
  if (p_format->format == WAV_FORMAT_PCM || p_format->format == WAV_FORMAT_IEEE_FLOAT)
  {
    snprintf(text, sizeof(text), "%s samples of %d bits: not streamed",
             p_format->format == WAV_FORMAT_PCM ? "PCM" : "IEEE float", (int)bits);
  }
  else if (name != nullptr)
  {
    snprintf(text, sizeof(text), "format 0x%04X (%s) is compressed: " WAV_ONLY_SAMPLES,
             p_format->format, name);
  }
  else
  {
    snprintf(text, sizeof(text), "format 0x%04X is unknown: " WAV_ONLY_SAMPLES,
             p_format->format);
  }
  return audioWavRefuse(p_format, text);
}

bool audioWavDescribe(const uint8_t *p_file, int64_t file_size, audio_wav_format_t *p_format)
{
  wav_chunk_t    fmt;
  wav_chunk_t    data;
  const uint8_t *p_fmt;
  int32_t        bits;
  int32_t        valid_bits;
  char           text[sizeof(p_format->reason)];

  memset(p_format, 0, sizeof(*p_format));
  if (p_file == nullptr || file_size < AUDIO_WAV_HEADER_LEN)
  {
    return audioWavRefuse(p_format, "shorter than the 44-byte WAV header: not streamed");
  }
  // Without its RIFF/WAVE header a file's fields would be read from
  // whatever it holds: a firmware image must not be played as noise.
  if (memcmp(&p_file[0], "RIFF", 4) != 0 || memcmp(&p_file[8], "WAVE", 4) != 0)
  {
    return audioWavRefuse(p_format, "not a WAV file (it does not begin with a RIFF/WAVE header): not streamed");
  }
  audioWavWalkChunks(p_file, file_size, &fmt, &data);
  // Without a fmt chunk the 44-byte header's fields are all there is.
  if (!fmt.found || fmt.at + WAV_FMT_LEN > file_size)
  {
    fmt.found = false;
    fmt.at    = WAV_FIXED_FMT_AT;
    fmt.len   = WAV_FMT_LEN;
  }
  p_fmt = &p_file[fmt.at];

  p_format->format      = audioWavGetU16(&p_fmt[0]);
  p_format->channels    = audioWavGet16(&p_fmt[2]);
  p_format->sample_rate = audioWavGet32(&p_fmt[4]);
  p_format->block_align = audioWavGetU16(&p_fmt[12]);
  bits                  = audioWavGet16(&p_fmt[14]);
  valid_bits            = bits;
  if (p_format->format == WAV_FORMAT_EXTENSIBLE)
  {
    if (fmt.len < WAV_FMT_EXT_LEN)
    {
      return audioWavRefuse(p_format, "format 0xFFFE (extensible) without its subformat: not streamed");
    }
    valid_bits = audioWavGetU16(&p_fmt[18]);
    if (!audioWavSubformat(&p_fmt[24], &p_format->format))
    {
      return audioWavRefuse(p_format, "format 0xFFFE (extensible) with an unknown subformat: " WAV_ONLY_SAMPLES);
    }
  }

  // 16-bit PCM whose fields are the ones the 44-byte header holds: every
  // byte from 1024 on is a sample, as devices and stored files expect.
  if (p_format->format == WAV_FORMAT_PCM && bits == 16 && valid_bits == 16 && p_format->channels <= 2 &&
      fmt.at == WAV_FIXED_FMT_AT)
  {
    p_format->kind            = AUDIO_WAV_AS_IS;
    p_format->stream_channels = p_format->channels;
    p_format->stream_size     = file_size;
    return true;
  }

  if (!audioWavSampleLayout(p_format, bits))
  {
    return false;
  }
  if (p_format->channels < 1)
  {
    snprintf(text, sizeof(text), "NumChannels %d: no channel to stream: not streamed", (int)p_format->channels);
    return audioWavRefuse(p_format, text);
  }
  if (p_format->block_align != (uint32_t)p_format->channels * p_format->sample_bytes)
  {
    snprintf(text, sizeof(text), "BlockAlign %u does not match NumChannels %d of %u-byte samples: not streamed",
             (unsigned)p_format->block_align, (int)p_format->channels, (unsigned)p_format->sample_bytes);
    return audioWavRefuse(p_format, text);
  }
  if (!data.found)
  {
    return audioWavRefuse(p_format, "no \"data\" chunk after the header: not streamed");
  }
  p_format->kind            = AUDIO_WAV_CONVERT;
  p_format->data_start      = data.at;
  p_format->frames          = data.len / p_format->block_align;
  p_format->stream_channels = 2;
  p_format->stream_size     = AUDIO_WAV_DATA_START + 4 * p_format->frames;
  if (p_format->stream_size > WAV_STREAM_SIZE_MAX)
  {
    snprintf(text, sizeof(text), "%lld frames make a 16-bit stereo stream of 2 GiB or more: not streamed",
             (long long)p_format->frames);
    return audioWavRefuse(p_format, text);
  }
  return true;
}

// A sample of 1 to 4 bytes, moved to the top of 32 bits; 8-bit samples are
// unsigned, with their middle at 128.
static int32_t audioWavIntSample(const uint8_t *p, uint32_t bytes)
{
  uint32_t v = 0;

  for (uint32_t i = 0; i < bytes; i++)
  {
    v |= (uint32_t)p[i] << (8 * (4 - bytes + i));
  }
  if (bytes == 1)
  {
    v ^= 0x80000000u;
  }
  return (int32_t)v;
}

// To 16 bits, rounded to nearest with halves away from zero, so a signal
// and its negation stay each other's negation.
static int16_t audioWavRoundInt(int32_t sample)
{
  int64_t v = sample;
  int64_t q = v >= 0 ? (v + 0x8000) >> 16 : -((-v + 0x8000) >> 16);

  return (int16_t)(q > INT16_MAX ? INT16_MAX : q);
}

// Full scale is 1.0; beyond it the sample clips, and NaN is silence.
static int16_t audioWavRoundFloat(double sample)
{
  double v = sample * 32768.0;

  if (std::isnan(v))
  {
    return 0;
  }
  if (v >= (double)INT16_MAX)
  {
    return INT16_MAX;
  }
  if (v <= (double)INT16_MIN)
  {
    return INT16_MIN;
  }
  return (int16_t)std::round(v);
}

static int16_t audioWavSample16(const audio_wav_format_t *p_format, const uint8_t *p)
{
  if (p_format->is_float && p_format->sample_bytes == 4)
  {
    uint32_t bits = audioWavGetU32(p);
    float    f;

    memcpy(&f, &bits, sizeof(f));
    return audioWavRoundFloat((double)f);
  }
  if (p_format->is_float)
  {
    uint64_t bits = (uint64_t)audioWavGetU32(p) | ((uint64_t)audioWavGetU32(&p[4]) << 32);
    double   d;

    memcpy(&d, &bits, sizeof(d));
    return audioWavRoundFloat(d);
  }
  return audioWavRoundInt(audioWavIntSample(p, p_format->sample_bytes));
}

// Frames [first, first + count) of a converted file as stereo frames: one
// channel goes to both sides, of more only the first two are taken.
static void audioWavConvertFrames(const audio_wav_format_t *p_format, const uint8_t *p_file, int64_t first,
                                  int64_t count, uint8_t *p_out)
{
  for (int64_t i = 0; i < count; i++)
  {
    const uint8_t *p_frame = &p_file[p_format->data_start + (first + i) * p_format->block_align];
    int16_t        left    = audioWavSample16(p_format, p_frame);
    int16_t        right   = left;

    if (p_format->channels > 1)
    {
      right = audioWavSample16(p_format, &p_frame[p_format->sample_bytes]);
    }
    audioWavPut16(&p_out[4 * i], left);
    audioWavPut16(&p_out[4 * i + 2], right);
  }
}

static uint32_t audioWavConvertBlock(const audio_wav_format_t *p_format, const uint8_t *p_file,
                                     int64_t file_size, int32_t stream_index, const audio_block_t *p_block,
                                     uint8_t *p_out, uint32_t out_size)
{
  int64_t r_len = p_block->r_len;
  int64_t len   = p_block->len;
  int64_t first = ((int64_t)stream_index - AUDIO_WAV_DATA_START) / 4;
  int64_t count = len / 4;

  // Converted streams hold whole frames only: every block starts and ends on one.
  if (r_len < 0 || len < 0 || len % 4 != 0 || len > 4 * r_len || stream_index < AUDIO_WAV_DATA_START ||
      (stream_index - AUDIO_WAV_DATA_START) % 4 != 0 || first + count > p_format->frames ||
      p_format->data_start + (first + count) * (int64_t)p_format->block_align > file_size ||
      p_format->channels < 1 || 4 * (r_len + 1) > (int64_t)out_size)
  {
    return 0;
  }
  audioWavPut32(&p_out[0], (uint32_t)(stream_index + len));
  audioWavConvertFrames(p_format, p_file, first, count, &p_out[4]);
  memset(&p_out[4 + len], 0, (size_t)(4 * r_len - len));
  return (uint32_t)(4 * (r_len + 1));
}

uint32_t audioWavBuildStreamBlock(const audio_wav_format_t *p_format, const uint8_t *p_file,
                                  int64_t file_size, int32_t stream_index, const audio_block_t *p_block,
                                  uint8_t *p_out, uint32_t out_size)
{
  if (p_format->kind == AUDIO_WAV_AS_IS)
  {
    return audioWavBuildBlock(p_file, file_size, stream_index, p_format->stream_channels, p_block, p_out,
                              out_size);
  }
  if (p_format->kind == AUDIO_WAV_CONVERT)
  {
    return audioWavConvertBlock(p_format, p_file, file_size, stream_index, p_block, p_out, out_size);
  }
  return 0;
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
  int64_t  r_len                      = p_block->r_len;
  int64_t  len                        = p_block->len;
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
