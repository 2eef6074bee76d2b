#ifndef SRC_AP_THREAD_AUDIO_AUDIO_WAV_H_
#define SRC_AP_THREAD_AUDIO_AUDIO_WAV_H_

#include "audio_def.h"

// WAV header reading and block planning, as pure functions over bytes: no
// files, no link, no globals, so a fuzzer or a unit test can drive them.

#define AUDIO_WAV_HEADER_LEN 44
#define AUDIO_WAV_DATA_START 1024  // sample data is taken from here, not from byte 44
#define AUDIO_WAV_STAGE_LEN  8192  // file bytes one block may take
#define AUDIO_BEGIN_LEN      144

// Sample slots per block: two slots per frame.
#define AUDIO_WRITE_BUF_LEN_UART 500
#define AUDIO_WRITE_BUF_LEN_UDP  700

// Largest block on the wire: position word plus 350 frames.
#define AUDIO_BLOCK_MAX_LEN (4 * (AUDIO_WRITE_BUF_LEN_UDP / 2 + 1))

typedef enum
{
  AUDIO_PLAN_BLOCK,       // send the block described
  AUDIO_PLAN_CYCLE_DONE,  // the reported room is spent: ask again
  AUDIO_PLAN_FILE_END,    // nothing left to take from the file
  AUDIO_PLAN_REFUSED,     // the channel count cannot be staged
} audio_plan_t;

typedef struct
{
  int32_t r_len;       // frames in the block
  int32_t len;         // file bytes taken, from file_index on
  int32_t w_len;       // slots spent in the cycle, this block included
  int32_t next_index;  // file position after the block (its position word)
} audio_block_t;

// The first 44 bytes as a header record, little-endian; false when fewer.
bool audioWavReadHeader(const uint8_t *p_bytes, uint32_t length, wavfile_header_t *p_header);

// How a file's samples reach the device.
typedef enum
{
  AUDIO_WAV_AS_IS,    // 16-bit PCM, one or two channels: the bytes from 1024 on, as they stand
  AUDIO_WAV_CONVERT,  // every other PCM or float layout: the data chunk, converted frame by frame
  AUDIO_WAV_REFUSED,  // compressed, unknown or inconsistent: nothing is streamed
} audio_wav_kind_t;

// The sample layout a file's chunks describe, and the stream made of it.
// A converted file is streamed as if it were a 16-bit stereo file with its
// samples at byte 1024: stream_size and every block's position word count
// that stream, not the file's own bytes.
typedef struct
{
  audio_wav_kind_t kind;
  uint16_t         format;    // format code; the subformat's for WAVE_FORMAT_EXTENSIBLE
  int32_t          channels;  // channels in the file
  int32_t          sample_rate;
  uint32_t         sample_bytes;  // bytes per sample in the file (converted files)
  bool             is_float;
  uint32_t         block_align;      // bytes per frame in the file (converted files)
  int64_t          data_start;       // file offset of the data chunk's first frame (converted files)
  int64_t          frames;           // whole frames the file holds of its data chunk (converted files)
  int32_t          stream_channels;  // channels the block planner takes: the header's as is, else 2
  int64_t          stream_size;      // what positions and progress count: the file size as is
  char             reason[160];      // why a refused file is refused
} audio_wav_format_t;

// Walks the RIFF chunks of a whole file and tells how its samples are
// streamed; false, with reason filled, when they cannot be.
bool audioWavDescribe(const uint8_t *p_file, int64_t file_size, audio_wav_format_t *p_format);

// Whether one block of up to write_buf_len slots fits the staging area.
bool audioWavChannelsFit(int32_t channels, uint32_t write_buf_len);

// Next block of a cycle in which w_len of room slots are already spent.
audio_plan_t audioWavPlanBlock(uint32_t room, int32_t w_len, uint32_t write_buf_len,
                               int32_t channels, int64_t file_size, int32_t file_index,
                               audio_block_t *p_block);

// Writes the block (position word, then stereo frames) planned at file_index
// into p_out; frames past the bytes taken carry silence. Returns its length,
// or 0 when the plan does not fit the file or p_out.
uint32_t audioWavBuildBlock(const uint8_t *p_file, int64_t file_size, int32_t file_index,
                            int32_t channels, const audio_block_t *p_block,
                            uint8_t *p_out, uint32_t out_size);

// Like audioWavBuildBlock, for a described file: an as-is file's bytes, or
// a converted file's frames for the stream positions the block covers.
uint32_t audioWavBuildStreamBlock(const audio_wav_format_t *p_format, const uint8_t *p_file,
                                  int64_t file_size, int32_t stream_index, const audio_block_t *p_block,
                                  uint8_t *p_out, uint32_t out_size);

// Share of the file consumed, in percent.
double audioWavPercent(int64_t file_index, int64_t file_size);

// The name past the last '/' or backslash, or the whole path.
const char *getFileNameFromPath(const char *path);

// Fills the announcement: name cut to 128 characters, zero padded.
void audioWavFillBegin(audio_begin_t *p_begin, uint8_t hw_type, const char *file_name,
                       int32_t sample_rate, int32_t file_size);

// The announcement's 144 wire bytes, little-endian whatever the host.
void audioWavEncodeBegin(const audio_begin_t *p_begin, uint8_t *p_out);

#endif
