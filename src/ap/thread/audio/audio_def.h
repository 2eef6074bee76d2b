/*
 * Command codes and packed layouts for audio streaming: the announcement sent before the samples,
 * and the fixed header read from the front of a WAV file.
 */
#ifndef SRC_AP_THREAD_AUDIO_AUDIO_DEF_H_
#define SRC_AP_THREAD_AUDIO_AUDIO_DEF_H_

#include "def.h"

#define AUDIO_CMD_INFO          0x0020
#define AUDIO_CMD_BEGIN         0x0021
#define AUDIO_CMD_END           0x0022
#define AUDIO_CMD_READY         0x0023
#define AUDIO_CMD_WRITE         0x0024
#define AUDIO_CMD_WRITE_NO_RESP 0x0025

#pragma pack(push, 1)
typedef struct
{
  uint8_t  hw_type;
  char     file_name[128];
  /* Pads 1 + 128 bytes to 132, the offset where audioWavEncodeBegin puts sample_rate. */
  uint8_t  reserved0[3];
  uint32_t sample_rate;
  /* Length of the stream, which for a converted file counts 4 bytes a frame, whatever its size on
     disk. */
  uint32_t file_size;
  uint8_t  file_type;
  uint8_t  reserved1[3];
} audio_begin_t;

typedef struct wavfile_header_s
{
  char    ChunkID[4];
  int32_t ChunkSize;
  char    Format[4];
  char    Subchunk1ID[4];
  int32_t Subchunk1Size;
  int16_t AudioFormat;
  int16_t NumChannels;
  int32_t SampleRate;
  int32_t ByteRate;
  int16_t BlockAlign;
  int16_t BitsPerSample;
  char    Subchunk2ID[4];
  /* Printed as found; the stream's length comes from the file size or the chunk walk. */
  int32_t Subchunk2Size;
} wavfile_header_t;
#pragma pack(pop)

static_assert(sizeof(audio_begin_t) == 144, "audio_begin_t is 144 bytes on the wire");
static_assert(sizeof(wavfile_header_t) == 44, "the WAV header is 44 bytes");

#endif
