/*
 * Exercises the chain that turns a WAV file into blocks of stereo audio: the planner picks how
 * many frames fit, and the builder writes them behind a 4-byte position word. The position and the
 * slots already spent are held by the caller, so each loop here must feed a block's next_index and
 * w_len back into the next planning call. Layouts the stream cannot carry as they are first go
 * through audioWavDescribe, which marks them for conversion or refuses them with a reason. Input
 * files are built in memory with sample values that reveal their own offset or channel, so a
 * shifted, swapped or repeated sample shows up as a wrong number.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "audio_wav.h"
#include "le_bytes.h"

namespace {

// A file whose sample at byte offset k holds the value k / 2 + 1, so every
// sample says where it came from.
std::vector<uint8_t> countingFile(size_t size)
{
  // The last byte of an odd-sized file stays 0, because the loop writes whole 16-bit samples.
  std::vector<uint8_t> buf(size, 0);
  for (size_t k = 0; k + 1 < size; k += 2)
  {
    // The + 1 keeps the first sample from being 0, so it cannot be mistaken for silence. Offset
    // 1024, where audio starts, holds 513.
    lePut(&buf, k, (uint16_t)(k / 2 + 1), 2);
  }
  return buf;
}

// Runs one cycle of room through the planner; returns the frames of each block.
std::vector<int32_t> planCycle(uint32_t room, uint32_t write_buf_len, int32_t channels,
                               int64_t file_size, int32_t *p_index, audio_plan_t *p_last)
{
  std::vector<int32_t> frames;
  audio_block_t        block;
  // Slots already spent in this cycle. A slot is one 16-bit output sample, so a stereo frame costs
  // two. The count restarts at 0 for each cycle, while the file position lives on in the caller.
  int32_t              w_len = 0;

  // The bound turns a planner that makes no progress into a test failure instead of a hang.
  for (int guard = 0; guard < 100000; guard++)
  {
    audio_plan_t plan = audioWavPlanBlock(room, w_len, write_buf_len, channels, file_size, *p_index, &block);
    // p_index is left at the end of the last planned block, so the next cycle resumes there. The
    // result handed back tells a used-up room from the end of the file.
    if (plan != AUDIO_PLAN_BLOCK)
    {
      *p_last = plan;
      return frames;
    }
    // w_len is a running total, not the size of this block, so it must grow with every block or
    // the cycle would not end.
    EXPECT_GT(block.w_len, w_len);
    EXPECT_LE(block.w_len, (int32_t)room);
    w_len = block.w_len;
    frames.push_back(block.r_len);
    *p_index = block.next_index;
  }
  ADD_FAILURE() << "cycle never ended";
  return frames;
}

TEST(AudioWavHeader, ReadsLittleEndianFieldsAndRefusesShortInput)
{
  std::vector<uint8_t> buf(44, 0);
  wavfile_header_t     header;

  memcpy(&buf[0], "RIFF", 4);
  // Four different bytes, so a field read in the wrong byte order or from a shifted offset gives
  // another number.
  lePut(&buf, 4, 0x12345678, 4);
  memcpy(&buf[8], "WAVE", 4);
  memcpy(&buf[12], "fmt ", 4);
  lePut(&buf, 16, 16, 4);
  lePut(&buf, 20, 1, 2);
  lePut(&buf, 22, 0xFFFE, 2);  // -2: sign kept
  lePut(&buf, 24, 44100, 4);
  lePut(&buf, 28, 176400, 4);
  lePut(&buf, 32, 4, 2);
  lePut(&buf, 34, 16, 2);
  memcpy(&buf[36], "data", 4);
  lePut(&buf, 40, 0xFFFFFFFF, 4);  // -1

  ASSERT_TRUE(audioWavReadHeader(buf.data(), 44, &header));
  EXPECT_EQ(0, memcmp(header.ChunkID, "RIFF", 4));
  EXPECT_EQ(0x12345678, header.ChunkSize);
  EXPECT_EQ(0, memcmp(header.Format, "WAVE", 4));
  EXPECT_EQ(16, header.Subchunk1Size);
  EXPECT_EQ(1, header.AudioFormat);
  EXPECT_EQ(-2, header.NumChannels);
  EXPECT_EQ(44100, header.SampleRate);
  EXPECT_EQ(176400, header.ByteRate);
  EXPECT_EQ(4, header.BlockAlign);
  EXPECT_EQ(16, header.BitsPerSample);
  EXPECT_EQ(0, memcmp(header.Subchunk2ID, "data", 4));
  EXPECT_EQ(-1, header.Subchunk2Size);

  // One byte short of the 44-byte header is refused, and so is a null buffer even when the stated
  // size is sufficient.
  EXPECT_FALSE(audioWavReadHeader(buf.data(), 43, &header));
  EXPECT_FALSE(audioWavReadHeader(nullptr, 44, &header));
}

TEST(AudioWavChannels, StagingAreaBoundsTheChannelCount)
{
  // clang-format off
  struct { int32_t channels; uint32_t write_buf_len; bool fits; } cases[] = {
    {0, 500, true},  {1, 500, true},  {2, 500, true},  {16, 500, true}, {17, 500, false},
    {11, 700, true}, {12, 700, false}, {-1, 500, false}, {-32768, 700, false}, {32767, 700, false},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    // The bound acts on channels times slots: 16 * 500 = 8000 and 11 * 700 = 7700 fit, while 12 *
    // 700 = 8400 and 17 * 500 = 8500 do not. Negative counts are refused although their product is
    // small, and a count of 0 passes here and is dealt with by the planner.
    EXPECT_EQ(c.fits, audioWavChannelsFit(c.channels, c.write_buf_len))
      << c.channels << " channels, " << c.write_buf_len << " slots";
  }
}

TEST(AudioWavPlan, RoomSplitsIntoBlocksOfTheTransport)
{
  // clang-format off
  struct {
    // Both are counted in slots: the room left for the whole cycle, and the most one block may
    // use.
    uint32_t room, write_buf_len;
    // Expected frames of each block. With a room of 1000 and 700 slots the first block takes 350
    // frames, and the 300 slots left over give 150 more.
    std::vector<int32_t> frames;
  } cases[] = {
    {1000, 500, {250, 250}},
    {1000, 700, {350, 150}},
    {500, 500, {250}},
    {1, 500, {}},            // less than one frame: ask again, the file is not over
    {3, 500, {1}},           // the odd slot left over ends the cycle
    {0, 700, {}},
    {0x80000000u, 700, {}},  // compared as signed: no room
  };
  // clang-format on
  for (const auto &c : cases)
  {
    int32_t              index  = AUDIO_WAV_DATA_START;
    audio_plan_t         last   = AUDIO_PLAN_BLOCK;
    // A megabyte of file is far more than one cycle can take, so just the room can end these
    // cycles.
    std::vector<int32_t> frames = planCycle(c.room, c.write_buf_len, 2, 1 << 20, &index, &last);

    EXPECT_EQ(c.frames, frames) << "room " << c.room << ", " << c.write_buf_len << " slots";
    // An exhausted room must not be reported as the end of the file, since a caller that loops
    // until AUDIO_PLAN_FILE_END would stop streaming early.
    EXPECT_EQ(AUDIO_PLAN_CYCLE_DONE, last) << "room " << c.room;
  }
}

TEST(AudioWavPlan, BytesTakenFollowTheChannelsAndTheFileEnd)
{
  // clang-format off
  struct {
    int32_t channels;
    int64_t file_size;
    int32_t file_index;
    audio_plan_t plan;
    int32_t len, next_index;
  } cases[] = {
    {2, 100000, 1024, AUDIO_PLAN_BLOCK, 1000, 2024},   // stereo: bytes 1024..2023
    {1, 100000, 1024, AUDIO_PLAN_BLOCK, 500, 1524},    // mono: bytes 1024..1523
    {3, 100000, 1024, AUDIO_PLAN_BLOCK, 1500, 2524},   // other counts take their bytes, play as mono
    {2, 1300, 1024, AUDIO_PLAN_BLOCK, 276, 1300},      // short last block ends at the file size
    {2, 1024, 1024, AUDIO_PLAN_FILE_END, 0, 0},        // nothing past the header area
    {2, 44, 1024, AUDIO_PLAN_FILE_END, 0, 0},          // file shorter than the sample start
    {0, 100000, 1024, AUDIO_PLAN_FILE_END, 0, 0},      // no channels: nothing to take
    {-1, 100000, 1024, AUDIO_PLAN_REFUSED, 0, 0},
    {17, 100000, 1024, AUDIO_PLAN_REFUSED, 0, 0},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    audio_block_t block = {};
    // A room of 1000 and 500 slots give 250 frames, so the bytes wanted are 250 * 2 * channels,
    // cut to what the file still has.
    audio_plan_t  plan  = audioWavPlanBlock(1000, 0, 500, c.channels, c.file_size, c.file_index, &block);

    EXPECT_EQ(c.plan, plan) << c.channels << " channels, size " << c.file_size;
    // The block is compared just when one was planned. The zeros in the other rows are fillers,
    // not expected values.
    if (plan == AUDIO_PLAN_BLOCK)
    {
      // The frame count stays 250 even where the file runs short. In the 1300-byte case 276 bytes
      // fill 69 stereo frames, and the builder makes up the rest with silence.
      EXPECT_EQ(250, block.r_len);
      EXPECT_EQ(c.len, block.len);
      EXPECT_EQ(c.next_index, block.next_index);
    }
  }
}

TEST(AudioWavPlan, PositionsPastTwoGigabytesNeverWrap)
{
  audio_block_t block = {};

  // A full block would take 350 * 4 = 1400 bytes, and the file has them, but next_index is a
  // 32-bit signed number. The length is therefore cut to the 10 bytes that remain below INT32_MAX.
  ASSERT_EQ(AUDIO_PLAN_BLOCK, audioWavPlanBlock(700, 0, 700, 2, 0x1FFFFFFFFLL, INT32_MAX - 10, &block));
  EXPECT_EQ(10, block.len);
  EXPECT_EQ(INT32_MAX, block.next_index);
  // At INT32_MAX the position cannot advance, so the planner reports the end even though the file
  // goes on.
  EXPECT_EQ(AUDIO_PLAN_FILE_END, audioWavPlanBlock(700, 0, 700, 2, 0x1FFFFFFFFLL, INT32_MAX, &block));
}

TEST(AudioWavPlan, WholeFileIsTakenOnceInOrder)
{
  // 1024 + 5000 bytes of stereo at a room of 1000 on serial: every byte from
  // 1024 on is taken exactly once and the stream then ends.
  int32_t      index     = AUDIO_WAV_DATA_START;
  int64_t      file_size = AUDIO_WAV_DATA_START + 5000;
  audio_plan_t last      = AUDIO_PLAN_BLOCK;
  int          cycles    = 0;

  // The cycle limit stops the loop if the end of the file is never reported.
  while (last != AUDIO_PLAN_FILE_END && cycles < 100)
  {
    // index is carried from one cycle to the next. Each full cycle takes two blocks of 250 frames,
    // 1000 bytes apiece.
    planCycle(1000, 500, 2, file_size, &index, &last);
    cycles++;
  }
  EXPECT_EQ(AUDIO_PLAN_FILE_END, last);
  // Ending exactly on the file size shows that the last block neither stopped short nor ran over.
  EXPECT_EQ(file_size, index);
  EXPECT_EQ(3, cycles);  // two cycles of 2000 bytes, the third takes 1000 and finds the end
}

TEST(AudioWavBuild, StereoFramesKeepTheirOrderAfterThePositionWord)
{
  std::vector<uint8_t> file = countingFile(100000);
  audio_block_t        block;
  uint8_t              out[AUDIO_BLOCK_MAX_LEN];

  ASSERT_EQ(AUDIO_PLAN_BLOCK, audioWavPlanBlock(1000, 0, 500, 2, (int64_t)file.size(), 1024, &block));
  // 1004 bytes are the 4-byte position word plus 250 frames of two 16-bit samples.
  ASSERT_EQ(1004u, audioWavBuildBlock(file.data(), (int64_t)file.size(), 1024, 2, &block, out, sizeof(out)));
  // The position word holds where the next block starts, 1024 + 1000, not where this one began.
  EXPECT_EQ(2024u, leGet32(out, 0));
  for (int i = 0; i < 250; i++)
  {
    // Frame i lies at 1024 + 4 * i in the file and at 4 + 4 * i in the block, the extra 4 being
    // the position word. Left comes first in both.
    ASSERT_EQ(leGetI16(file, 1024 + 4 * i), leGetI16(out, 4 + 4 * i)) << "left of frame " << i;
    ASSERT_EQ(leGetI16(file, 1026 + 4 * i), leGetI16(out, 6 + 4 * i)) << "right of frame " << i;
  }
}

TEST(AudioWavBuild, MonoSamplesGoToBothSides)
{
  std::vector<uint8_t> file = countingFile(100000);
  audio_block_t        block;
  uint8_t              out[AUDIO_BLOCK_MAX_LEN];

  ASSERT_EQ(AUDIO_PLAN_BLOCK, audioWavPlanBlock(1000, 0, 700, 1, (int64_t)file.size(), 1024, &block));
  // Mono doubles in size on the way out: 700 file bytes become 350 frames of 4 bytes, plus the
  // position word.
  ASSERT_EQ(1404u, audioWavBuildBlock(file.data(), (int64_t)file.size(), 1024, 1, &block, out, sizeof(out)));
  EXPECT_EQ(1024u + 700u, leGet32(out, 0));
  for (int i = 0; i < 350; i++)
  {
    // A mono frame takes just 2 bytes of the file, so the source advances by 2 while the output
    // advances by 4.
    int16_t sample = leGetI16(file, 1024 + 2 * i);
    ASSERT_EQ(sample, leGetI16(out, 4 + 4 * i)) << "left of frame " << i;
    ASSERT_EQ(sample, leGetI16(out, 6 + 4 * i)) << "right of frame " << i;
  }
}

TEST(AudioWavBuild, FramesPastTheFileEndAreSilence)
{
  // Build a full block first, so stale bytes would show if anything kept them.
  std::vector<uint8_t> file = countingFile(1024 + 1000 + 101);
  // countingFile leaves this byte 0 because the size is odd. A nonzero value is needed to tell a
  // copied byte from padding.
  file.back()               = 0xAB;  // a lone low byte at the very end
  int64_t       size        = (int64_t)file.size();
  audio_block_t first, last;
  uint8_t       out[AUDIO_BLOCK_MAX_LEN];

  ASSERT_EQ(AUDIO_PLAN_BLOCK, audioWavPlanBlock(500, 0, 500, 2, size, 1024, &first));
  ASSERT_EQ(1004u, audioWavBuildBlock(file.data(), size, 1024, 2, &first, out, sizeof(out)));

  // The first block ended at 2024, and the file is 2125 bytes long, which leaves 101.
  ASSERT_EQ(AUDIO_PLAN_BLOCK, audioWavPlanBlock(500, 0, 500, 2, size, first.next_index, &last));
  EXPECT_EQ(101, last.len);
  // The length is still that of a full block, since missing frames are filled with silence and not
  // left off.
  ASSERT_EQ(1004u, audioWavBuildBlock(file.data(), size, first.next_index, 2, &last, out, sizeof(out)));
  // The position word stops at the file size and does not count the padding.
  EXPECT_EQ((uint32_t)size, leGet32(out, 0));
  // 101 bytes: 25 whole frames, then a left sample with only its low byte.
  for (int i = 0; i < 25; i++)
  {
    ASSERT_EQ(leGetI16(file, 2024 + 4 * i), leGetI16(out, 4 + 4 * i));
  }
  // Byte 100 of the frames is the low half of the left sample of frame 25. It is kept, and its
  // missing high half reads as 0.
  EXPECT_EQ(file[2124], out[4 + 100]);
  EXPECT_EQ(0, out[4 + 101]);
  for (int i = 26 * 4; i < 1000; i++)
  {
    ASSERT_EQ(0, out[4 + i]) << "byte " << i << " of the frames";
  }
}

TEST(AudioWavBuild, RefusesPlansThatDoNotFit)
{
  // Small enough that a block of 1000 bytes starting at 4000 would end at 5000, past the 4096
  // bytes present.
  std::vector<uint8_t> file = countingFile(4096);
  uint8_t              out[AUDIO_BLOCK_MAX_LEN];
  // clang-format off
  struct { int32_t channels, index; audio_block_t block; uint32_t out_size; } cases[] = {
    {2, 1024, {250, 1001, 500, 2025}, sizeof(out)},    // more bytes than the frames hold
    {2, 4000, {250, 1000, 500, 5000}, sizeof(out)},    // past the file's end
    {2, -4, {250, 1000, 500, 996}, sizeof(out)},
    {0, 1024, {250, 0, 500, 1024}, sizeof(out)},
    {17, 1024, {250, 100, 500, 1124}, sizeof(out)},    // beyond the staging area
    {2, 1024, {350, 1400, 700, 2424}, 1000},           // beyond the output
    {2, 1024, {-1, 0, 0, 1024}, sizeof(out)},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    // These blocks are written by hand as r_len, len, w_len, next_index, so the builder has to
    // check them itself and not rely on the planner. It answers 0 instead of a shortened block:
    // 250 stereo frames hold 1000 bytes, so a len of 1001 is refused.
    EXPECT_EQ(0u, audioWavBuildBlock(file.data(), (int64_t)file.size(), c.index, c.channels, &c.block, out, c.out_size))
      << c.channels << " channels at " << c.index;
  }
}

TEST(AudioWavPlan, RandomInputsKeepEveryBlockInBounds)
{
  // Invariants over arbitrary rooms, channel counts and positions: a block
  // never spends more than the room, never reads past the file and always
  // fits the wire buffer (the sanitizer build catches any stray access).
  std::vector<uint8_t> file = countingFile(3000);
  uint8_t              out[AUDIO_BLOCK_MAX_LEN];
  // The fixed seed makes each run draw the same inputs, so a failure can be repeated.
  uint32_t             seed  = 12345;
  // A linear congruential generator whose low bits repeat with short periods. The shift drops the
  // lowest 8 and leaves 24-bit values.
  auto                 next  = [&seed]() { seed = seed * 1103515245u + 12345u; return seed >> 8; };
  int                  built = 0;

  for (int n = 0; n < 20000; n++)
  {
    // Every seventh round shifts the value back up to the full 32-bit range, which includes rooms
    // with the top bit set that count as negative. The other rounds stay below 2000, where blocks
    // are likely.
    uint32_t      room          = (n % 7 == 0) ? next() << 8 : next() % 2000;
    uint32_t      write_buf_len = (n & 1) ? AUDIO_WRITE_BUF_LEN_UDP : AUDIO_WRITE_BUF_LEN_UART;
    // Gives -4 to 35, which covers negative counts, zero and counts beyond the staging area.
    int32_t       channels      = (int32_t)(next() % 40) - 4;
    // The stated size is below the 3000 bytes really held, while index may reach 3199, so some
    // positions lie past the end.
    int64_t       size          = (int64_t)(next() % file.size());
    int32_t       index         = (int32_t)(next() % 3200);
    // May exceed the room, as if the cycle had already been overspent.
    int32_t       w_len         = (int32_t)(next() % 1000);
    audio_block_t block;

    audio_plan_t plan = audioWavPlanBlock(room, w_len, write_buf_len, channels, size, index, &block);
    if (plan != AUDIO_PLAN_BLOCK)
    {
      continue;
    }
    ASSERT_GT(block.r_len, 0);
    // Each frame fills two slots, whatever the channel count of the file.
    ASSERT_LE(2 * block.r_len, (int32_t)write_buf_len);
    // The inner cast repeats the planner's signed view of the room. Compared as unsigned, a huge
    // room would let this check pass for any w_len.
    ASSERT_LE((int64_t)block.w_len, (int64_t)(int32_t)room);
    ASSERT_GT(block.len, 0);
    ASSERT_LE(block.next_index, size);
    ASSERT_EQ(index + block.len, block.next_index);
    // The + 1 is the position word, which is as long as one frame. Whatever the planner hands out,
    // the builder must accept with the same arguments.
    ASSERT_EQ(4u * (uint32_t)(block.r_len + 1),
              audioWavBuildBlock(file.data(), size, index, channels, &block, out, sizeof(out)));
    built++;
  }
  // Most rounds may end in the continue above, so this keeps the test from passing without having
  // checked enough blocks.
  EXPECT_GT(built, 2000) << "the inputs should reach the block builder often";
}

// WAV files of any layout, built chunk by chunk.
struct wav_spec_t
{
  // The format code of "fmt ": 1 is PCM, 3 is IEEE float, and 0xFFFE is extensible, where the real
  // code is in subformat.
  uint16_t    tag         = 1;
  int16_t     channels    = 2;
  int32_t     rate        = 8000;
  int16_t     bits        = 16;
  int32_t     block_align = -1;    // -1: channels times the sample's bytes
  uint16_t    subformat   = 0;     // extensible files: the GUID's format code
  int16_t     valid_bits  = -1;    // extensible files; -1: bits
  bool        guid_tail   = true;  // the standard GUID tail, or a foreign one
  uint32_t    fmt_len     = 0;     // 0: 16, or 40 for an extensible file
  std::string before_fmt;          // chunks ahead of "fmt "
  std::string before_data;         // chunks between "fmt " and "data"
  // 64 bits wide so that a declared size of 0xFFFFFFFF stays distinct from -1.
  int64_t     data_len = -1;       // the size "data" declares; -1: its real size
  bool        has_data = true;
};

// Makes one RIFF chunk: a four-letter id, the size of the body, then the body. The size leaves out
// the pad byte, so the 9-byte "INFOabcde" declares 9 but takes 18 bytes in the file, and a reader
// has to round up to find the next chunk.
std::string chunk(const std::string &id, const std::string &body)
{
  std::string c = id + leText(body.size(), 4) + body;
  if (body.size() & 1)
  {
    c += '\0';  // the pad byte an odd body is followed by
  }
  return c;
}

// Builds the file from the inside out, so the outer sizes follow from the finished contents. The
// defaults give a plain 44-byte header followed by the samples.
std::vector<uint8_t> makeWav(const wav_spec_t &w, const std::string &samples)
{
  bool        ext   = w.tag == 0xFFFE;
  // A sample is stored in whole bytes, so 12 bits take 2 bytes and 24 bits take 3.
  int32_t     bytes = (w.bits + 7) / 8;
  std::string fmt   = leText(w.tag, 2) + leText((uint16_t)w.channels, 2) + leText((uint32_t)w.rate, 4) +
                    leText((uint32_t)(w.rate * w.channels * bytes), 4) +
                    leText((uint16_t)(w.block_align >= 0 ? w.block_align : w.channels * bytes), 2) +
                    leText((uint16_t)w.bits, 2);
  if (ext)
  {
    // 22 is the number of bytes that follow it: valid bits, channel mask (3 for front left and
    // right), and a 16-byte GUID whose first two bytes are the format code. The tail needs its
    // explicit length of 14, since it starts with NUL bytes that would end a plain string.
    fmt += leText(22, 2) + leText((uint16_t)(w.valid_bits >= 0 ? w.valid_bits : w.bits), 2) + leText(3, 4) +
           leText(w.subformat, 2) +
           (w.guid_tail ? std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14)
                        : std::string(14, '\x11'));
  }
  uint32_t fmt_len = w.fmt_len != 0 ? w.fmt_len : (uint32_t)fmt.size();
  // Cuts as well as pads: a fmt_len of 16 on an extensible file removes the subformat while the
  // tag still promises it.
  fmt.resize(fmt_len, '\0');

  std::string body = "WAVE" + w.before_fmt + chunk("fmt ", fmt) + w.before_data;
  if (w.has_data)
  {
    std::string data = chunk("data", samples);
    if (w.data_len >= 0)
    {
      // Overwrites just the size field behind the 4-byte id. The samples stay as they are, so the
      // declared size and the real one can disagree.
      data.replace(4, 4, leText((uint32_t)w.data_len, 4));
    }
    body += data;
  }
  // The RIFF size counts from "WAVE" on, which is 8 less than the file size.
  std::string file = "RIFF" + leText((uint32_t)body.size(), 4) + body;
  return std::vector<uint8_t>(file.begin(), file.end());
}

// Packs each value into its lowest bytes, least significant first. In 3 bytes, 0x100000 becomes 00
// 00 10.
std::string samplesOf(std::initializer_list<uint64_t> values, int bytes)
{
  std::string s;
  for (uint64_t v : values)
  {
    s += leText(v, bytes);
  }
  return s;
}

uint64_t floatBits(float f)
{
  uint32_t u;
  // memcpy takes over the bit pattern. A cast would convert the value, and reading through another
  // pointer type is undefined.
  memcpy(&u, &f, 4);
  return u;
}

uint64_t doubleBits(double d)
{
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}

// The stereo frames a described file streams, all of them, in blocks of one
// serial room of 500 slots at a time.
std::vector<std::pair<int16_t, int16_t>> streamFrames(const std::vector<uint8_t> &file, const audio_wav_format_t &fmt)
{
  std::vector<std::pair<int16_t, int16_t>> frames;
  int32_t                                  index = AUDIO_WAV_DATA_START;
  audio_block_t                            block;
  uint8_t                                  out[AUDIO_BLOCK_MAX_LEN];

  // w_len is passed as 0 each time, so each block gets a fresh room and the loop ends when the
  // stream does.
  while (audioWavPlanBlock(500, 0, 500, fmt.stream_channels, fmt.stream_size, index, &block) == AUDIO_PLAN_BLOCK)
  {
    uint32_t len = audioWavBuildStreamBlock(&fmt, file.data(), (int64_t)file.size(), index, &block, out, sizeof(out));
    EXPECT_EQ(1004u, len);
    // 0 means no block was built, so there is nothing in out to read.
    if (len == 0)
    {
      break;
    }
    EXPECT_EQ((uint32_t)block.next_index, leGet32(out, 0));
    // len / 4 counts just the frames backed by the file and leaves out the silence after them. It
    // relies on a stream of two channels, as conversion produces; a mono file streamed as is has 2
    // bytes a frame.
    for (int i = 0; i < block.len / 4; i++)
    {
      frames.push_back({leGetI16(out, 4 + 4 * i), leGetI16(out, 6 + 4 * i)});
    }
    index = block.next_index;
  }
  return frames;
}

TEST(AudioWavFormat, EachLayoutIsStreamedAsIsConvertedOrRefused)
{
  wav_spec_t pcm16, mono16, six16, ext16, ext16_12, ext24, u8, s24, s32, f32, f64, pcm12, junk16;
  mono16.channels = 1;
  six16.channels  = 6;
  ext16.tag = ext16_12.tag = ext24.tag = 0xFFFE;
  ext16.subformat = ext16_12.subformat = ext24.subformat = 1;
  // The samples still sit in 16-bit containers, yet fewer valid bits are enough to send the file
  // through conversion.
  ext16_12.valid_bits                                    = 12;
  ext24.bits                                             = 24;
  u8.bits                                                = 8;
  s24.bits                                               = 24;
  s32.bits                                               = 32;
  f32.tag                                                = 3;
  f32.bits                                               = 32;
  f64.tag                                                = 3;
  f64.bits                                               = 64;
  pcm12.bits                                             = 12;
  // The 36 bytes of this chunk push "fmt " from offset 12 to 48. The same samples that would be
  // streamed as is are then converted.
  junk16.before_fmt                                      = chunk("JUNK", std::string(28, '\0'));

  // clang-format off
  struct { const char *what; wav_spec_t spec; audio_wav_kind_t kind; int32_t stream_channels; uint32_t bytes; bool is_float; } cases[] = {
    {"16-bit stereo", pcm16, AUDIO_WAV_AS_IS, 2, 0, false},
    {"16-bit mono", mono16, AUDIO_WAV_AS_IS, 1, 0, false},
    {"16-bit extensible, 16 valid bits", ext16, AUDIO_WAV_AS_IS, 2, 0, false},
    {"16-bit extensible, 12 valid bits", ext16_12, AUDIO_WAV_CONVERT, 2, 2, false},
    {"16-bit, six channels", six16, AUDIO_WAV_CONVERT, 2, 2, false},
    {"16-bit, fmt after a JUNK chunk", junk16, AUDIO_WAV_CONVERT, 2, 2, false},
    {"12-bit", pcm12, AUDIO_WAV_CONVERT, 2, 2, false},
    {"8-bit", u8, AUDIO_WAV_CONVERT, 2, 1, false},
    {"24-bit", s24, AUDIO_WAV_CONVERT, 2, 3, false},
    {"24-bit extensible", ext24, AUDIO_WAV_CONVERT, 2, 3, false},
    {"32-bit", s32, AUDIO_WAV_CONVERT, 2, 4, false},
    {"float", f32, AUDIO_WAV_CONVERT, 2, 4, true},
    {"double", f64, AUDIO_WAV_CONVERT, 2, 8, true},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    // 1200 bytes divide evenly by every frame size in the table, from 2 bytes to 16, and need no
    // pad byte. The data therefore starts exactly 1200 bytes before the end of the file.
    std::vector<uint8_t> file = makeWav(c.spec, std::string(1200, '\x01'));
    audio_wav_format_t   fmt;

    ASSERT_TRUE(audioWavDescribe(file.data(), (int64_t)file.size(), &fmt)) << c.what << ": " << fmt.reason;
    EXPECT_EQ(c.kind, fmt.kind) << c.what;
    EXPECT_EQ(c.stream_channels, fmt.stream_channels) << c.what;
    EXPECT_EQ(8000, fmt.sample_rate) << c.what;
    if (c.kind == AUDIO_WAV_AS_IS)
    {
      // As-is positions are offsets in the file itself, so the stream is as long as the file.
      EXPECT_EQ((int64_t)file.size(), fmt.stream_size) << c.what;
      continue;
    }
    EXPECT_EQ(c.bytes, fmt.sample_bytes) << c.what;
    EXPECT_EQ(c.is_float, fmt.is_float) << c.what;
    EXPECT_EQ((int64_t)file.size() - 1200, fmt.data_start) << c.what;
    int64_t frames = 1200 / (c.spec.channels * c.bytes);
    EXPECT_EQ(frames, fmt.frames) << c.what;
    // A converted file is planned as if it were a 16-bit stereo file with its audio at 1024.
    // 24-bit stereo has 1200 / 6 = 200 frames, so its stream ends at 1824, whatever the real file
    // size is.
    EXPECT_EQ(1024 + 4 * frames, fmt.stream_size) << c.what;
  }
}

TEST(AudioWavFormat, RefusalsNameWhatIsWrong)
{
  wav_spec_t alaw, mp3, unknown, ext_adpcm, ext_foreign, ext_short, f24, pcm40, pcm0, lying_align, no_channels,
    no_data, six_lying;
  alaw.tag      = 6;
  alaw.bits     = 8;
  mp3.tag       = 0x55;
  unknown.tag   = 0x1234;
  ext_adpcm.tag = ext_foreign.tag = ext_short.tag = 0xFFFE;
  ext_adpcm.subformat                             = 0x11;
  ext_foreign.subformat                           = 1;
  ext_foreign.guid_tail                           = false;
  ext_short.subformat                             = 1;
  // 16 bytes cut the "fmt " chunk off before the extension, so there is no subformat to read.
  ext_short.fmt_len                               = 16;
  f24.tag                                         = 3;
  f24.bits                                        = 24;
  pcm40.bits                                      = 40;
  pcm0.bits                                       = 0;
  lying_align.bits                                = 24;
  // Two channels of 3-byte samples need a BlockAlign of 6.
  lying_align.block_align                         = 4;
  no_channels.bits                                = 24;
  no_channels.channels                            = 0;
  no_data.bits                                    = 24;
  no_data.has_data                                = false;
  // Without this chunk the file would be just 36 bytes and be refused as shorter than a header.
  // With it the file has 144 bytes, and the search for "data" is what fails.
  no_data.before_data                             = chunk("LIST", std::string(100, 'x'));
  six_lying.channels                              = 6;
  six_lying.block_align                           = 4;

  // clang-format off
  struct { const char *what; wav_spec_t spec; const char *reason; } cases[] = {
    {"A-law", alaw, "format 0x0006 (A-law) is compressed: only PCM and IEEE float WAV files are streamed"},
    {"MP3", mp3, "format 0x0055 (MPEG Layer 3) is compressed: only PCM and IEEE float WAV files are streamed"},
    {"unknown code", unknown, "format 0x1234 is unknown: only PCM and IEEE float WAV files are streamed"},
    {"extensible ADPCM", ext_adpcm, "format 0x0011 (IMA ADPCM) is compressed: only PCM and IEEE float WAV files are streamed"},
    {"foreign GUID", ext_foreign, "format 0xFFFE (extensible) with an unknown subformat: only PCM and IEEE float WAV files are streamed"},
    {"extensible without its fields", ext_short, "format 0xFFFE (extensible) without its subformat: not streamed"},
    {"24-bit float", f24, "IEEE float samples of 24 bits: not streamed"},
    {"40-bit PCM", pcm40, "PCM samples of 40 bits: not streamed"},
    {"0-bit PCM", pcm0, "PCM samples of 0 bits: not streamed"},
    {"BlockAlign lies", lying_align, "BlockAlign 4 does not match NumChannels 2 of 3-byte samples: not streamed"},
    {"six channels, BlockAlign lies", six_lying, "BlockAlign 4 does not match NumChannels 6 of 2-byte samples: not streamed"},
    {"no channels", no_channels, "NumChannels 0: no channel to stream: not streamed"},
    {"no data chunk", no_data, "no \"data\" chunk after the header: not streamed"},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    std::vector<uint8_t> file = makeWav(c.spec, std::string(1200, '\x01'));
    audio_wav_format_t   fmt;

    EXPECT_FALSE(audioWavDescribe(file.data(), (int64_t)file.size(), &fmt)) << c.what;
    EXPECT_EQ(AUDIO_WAV_REFUSED, fmt.kind) << c.what;
    // The whole text is compared, so a change to the wording or to the numbers in it has to be
    // made here too.
    EXPECT_STREQ(c.reason, fmt.reason) << c.what;
    // A refused file builds no block.
    audio_block_t block = {250, 1000, 500, 2024};
    uint8_t       out[AUDIO_BLOCK_MAX_LEN];
    // The block itself is well formed, so the refusal has to come from the kind left in fmt.
    EXPECT_EQ(0u, audioWavBuildStreamBlock(&fmt, file.data(), (int64_t)file.size(), 1024, &block, out, sizeof(out)));
  }

  audio_wav_format_t   fmt;
  std::vector<uint8_t> tiny(43, 0);
  EXPECT_FALSE(audioWavDescribe(tiny.data(), 43, &fmt));
  EXPECT_STREQ("shorter than the 44-byte WAV header: not streamed", fmt.reason);
}

TEST(AudioWavFormat, WithoutRiffWaveHeaderItIsNoWavFile)
{
  // Whatever the bytes where the header's fields would be say, a file that
  // does not begin with RIFF....WAVE is not read as one.
  std::vector<uint8_t> file = makeWav(wav_spec_t(), std::string(2000, '\x01'));
  audio_wav_format_t   fmt;

  // The unchanged file is accepted first, which ties the refusals below to the bytes that are
  // replaced.
  ASSERT_TRUE(audioWavDescribe(file.data(), (int64_t)file.size(), &fmt));
  for (const char *lead : {"JUNK", "RIFX"})
  {
    // A fresh copy for each lead keeps the file intact for the "AVI " case, which needs a valid
    // "RIFF" in front.
    std::vector<uint8_t> other = file;
    memcpy(other.data(), lead, 4);
    EXPECT_FALSE(audioWavDescribe(other.data(), (int64_t)other.size(), &fmt)) << lead;
    EXPECT_STREQ("not a WAV file (it does not begin with a RIFF/WAVE header): not streamed", fmt.reason) << lead;
  }
  // Offset 8 is the form type after the RIFF size. "RIFF" alone is not enough, as other RIFF files
  // begin with it too.
  memcpy(file.data() + 8, "AVI ", 4);
  EXPECT_FALSE(audioWavDescribe(file.data(), (int64_t)file.size(), &fmt));
  EXPECT_EQ(AUDIO_WAV_REFUSED, fmt.kind);
}

TEST(AudioWavFormat, DataChunkIsFoundPastOtherChunksAndCutToTheFile)
{
  wav_spec_t list_odd, list_between, truncated, endless;
  list_odd.bits = list_between.bits = truncated.bits = endless.bits = 24;
  list_odd.before_fmt                                               = chunk("LIST", "INFOabcde");  // odd: a pad byte follows
  // The LIST body has 7 bytes, so a pad byte must be stepped over here as well before "fact" and
  // "data" are found.
  list_between.before_data                                          = chunk("LIST", "INFOxyz") + chunk("fact", leText(100, 4));
  truncated.data_len                                                = 6000;        // more than the file holds
  endless.data_len                                                  = 0xFFFFFFFF;  // streaming writers' "unknown"
  // Five 3-byte samples and one stray byte make 16 bytes. A stereo frame takes 6, so two frames
  // are whole and 4 bytes are left over.
  std::string samples                                               = samplesOf({0x100000, 0x200000, 0x300000, 0x400000, 0x500000}, 3) + "\x01";

  // clang-format off
  struct { const char *what; wav_spec_t spec; } cases[] = {
    {"odd LIST chunk ahead of fmt", list_odd},
    {"LIST and fact between fmt and data", list_between},
    {"data chunk longer than the file", truncated},
    {"data chunk of unknown length", endless},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    std::vector<uint8_t> file = makeWav(c.spec, samples);
    audio_wav_format_t   fmt;

    ASSERT_TRUE(audioWavDescribe(file.data(), (int64_t)file.size(), &fmt)) << c.what << ": " << fmt.reason;
    ASSERT_EQ(AUDIO_WAV_CONVERT, fmt.kind) << c.what;
    // Samples are stored low byte first, so the top byte of 0x100000 is the third one. A
    // data_start off by one byte would read 0x00 here.
    EXPECT_EQ(0x10, file[fmt.data_start + 2]) << c.what << ": the first sample's top byte";
    // Sixteen bytes: two whole stereo frames; the rest of a frame is dropped.
    EXPECT_EQ(2, fmt.frames) << c.what;
    std::vector<std::pair<int16_t, int16_t>> frames   = streamFrames(file, fmt);
    // Going from 24 to 16 bits drops the low byte: 0x100000 becomes 0x1000. The fifth sample has
    // no partner and does not appear.
    std::vector<std::pair<int16_t, int16_t>> expected = {{0x1000, 0x2000}, {0x3000, 0x4000}};
    EXPECT_EQ(expected, frames) << c.what;
  }
}

// Integer samples are scaled to 16 bits, and halves round away from zero. At 24 bits one output
// step is 256, so 0x180 is 1.5 steps and gives 2, while 0x17F is just below and gives 1. 0x7FFF80
// would round to 32768 and is clipped to 32767. Floats are multiplied by 32768, so 1.0 clips as
// well. 8-bit samples are unsigned around 0x80: 0xFF is 127 * 256 = 32512.
TEST(AudioWavConvert, SamplesRoundToNearestAndClip)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // clang-format off
  struct { const char *what; uint16_t tag; int16_t bits; uint64_t sample; int16_t expect; } cases[] = {
    {"u8 bottom", 1, 8, 0x00, -32768},
    {"u8 middle", 1, 8, 0x80, 0},
    {"u8 top", 1, 8, 0xFF, 32512},
    {"s16 via conversion", 1, 12, 0x8000, -32768},
    {"s24 top", 1, 24, 0x7FFFFF, 32767},
    {"s24 0x7FFF80 rounds up past the top", 1, 24, 0x7FFF80, 32767},
    {"s24 below a half", 1, 24, 0x00017F, 1},
    {"s24 a half", 1, 24, 0x000180, 2},
    {"s24 a negative half goes away from zero", 1, 24, 0xFFFE80, -2},
    {"s24 -0.5 step", 1, 24, 0xFFFF80, -1},
    {"s24 just above -0.5 step", 1, 24, 0xFFFF81, 0},
    {"s24 bottom", 1, 24, 0x800000, -32768},
    {"s32 top", 1, 32, 0x7FFFFFFF, 32767},
    {"s32 half a step", 1, 32, 0x00008000, 1},
    {"s32 under half a step", 1, 32, 0x00007FFF, 0},
    {"s32 negative half", 1, 32, 0xFFFF8000, -1},
    {"s32 bottom", 1, 32, 0x80000000, -32768},
    {"f32 half scale", 3, 32, floatBits(0.5f), 16384},
    {"f32 full scale", 3, 32, floatBits(1.0f), 32767},
    {"f32 above full scale", 3, 32, floatBits(1.5f), 32767},
    {"f32 negative full scale", 3, 32, floatBits(-1.0f), -32768},
    {"f32 below negative full scale", 3, 32, floatBits(-7.0f), -32768},
    {"f32 half a step", 3, 32, floatBits(0.5f / 32768), 1},
    {"f32 negative half a step", 3, 32, floatBits(-0.5f / 32768), -1},
    {"f32 NaN is silence", 3, 32, 0x7FC00000, 0},
    {"f32 infinity clips", 3, 32, floatBits((float)inf), 32767},
    {"f32 negative infinity clips", 3, 32, floatBits((float)-inf), -32768},
    {"f64 quarter scale", 3, 64, doubleBits(0.25), 8192},
    {"f64 rounds", 3, 64, doubleBits(-1000.4 / 32768), -1000},
    {"f64 above full scale", 3, 64, doubleBits(3.0), 32767},
    {"f64 NaN is silence", 3, 64, doubleBits(nan), 0},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    wav_spec_t spec;
    int        bytes = (c.bits + 7) / 8;
    spec.tag         = c.tag;
    spec.bits        = c.bits;
    spec.channels    = 1;
    // Also through the extensible header: the same conversion.
    for (bool ext : {false, true})
    {
      if (ext)
      {
        // The format code has to move to subformat before tag is overwritten. The change stays in
        // spec, so the plain header must be tested first.
        spec.subformat = spec.tag;
        spec.tag       = 0xFFFE;
      }
      std::vector<uint8_t> file = makeWav(spec, samplesOf({c.sample}, bytes));
      audio_wav_format_t   fmt;

      ASSERT_TRUE(audioWavDescribe(file.data(), (int64_t)file.size(), &fmt)) << c.what << ": " << fmt.reason;
      std::vector<std::pair<int16_t, int16_t>> frames = streamFrames(file, fmt);
      // An odd-sized sample is followed by a pad byte. For 8-bit mono that byte would make a
      // second frame if it were counted as data.
      ASSERT_EQ(1u, frames.size()) << c.what;
      EXPECT_EQ(c.expect, frames[0].first) << c.what << (ext ? ", extensible" : "");
      EXPECT_EQ(c.expect, frames[0].second) << c.what << ": one channel goes to both sides";
    }
  }
}

TEST(AudioWavConvert, FirstTwoOfManyChannelsInFileOrder)
{
  wav_spec_t spec;
  spec.bits                 = 24;
  spec.channels             = 3;
  // Two frames of three channels, with each sample different so that a wrong channel or stride
  // shows in the values.
  std::vector<uint8_t> file = makeWav(spec, samplesOf({0x010000, 0x020000, 0x030000, 0x040000, 0x050000, 0x060000}, 3));
  audio_wav_format_t   fmt;

  ASSERT_TRUE(audioWavDescribe(file.data(), (int64_t)file.size(), &fmt));
  // The third channel is dropped, not mixed in, and the second frame starts at the fourth sample.
  std::vector<std::pair<int16_t, int16_t>> expected = {{0x100, 0x200}, {0x400, 0x500}};
  EXPECT_EQ(expected, streamFrames(file, fmt));
}

TEST(AudioWavConvert, BlocksCoverTheStreamOnceAndPadWithSilence)
{
  // 2000 frames of 24-bit stereo, each sample saying which frame it is.
  wav_spec_t spec;
  spec.bits = 24;
  std::string samples;
  for (uint32_t i = 0; i < 2000; i++)
  {
    // The left sample converts to i and the right one to -i, so swapped sides show from frame 1
    // on. For i = 0 the right value is 0x1000000, and its lowest 3 bytes are 0.
    samples += leText((uint64_t)i << 8, 3) + leText((uint64_t)(0x10000 - i) << 8, 3);
  }
  std::vector<uint8_t> file = makeWav(spec, samples);
  audio_wav_format_t   fmt;

  ASSERT_TRUE(audioWavDescribe(file.data(), (int64_t)file.size(), &fmt));
  // 2000 frames of 4 bytes each in the converted stream, although the same audio takes 12000 bytes
  // in the file.
  ASSERT_EQ(1024 + 8000, fmt.stream_size);

  // UDP rooms of 1000 slots: blocks of 350 and 150 frames.
  int32_t      index = AUDIO_WAV_DATA_START;
  audio_plan_t last  = AUDIO_PLAN_BLOCK;
  int32_t      frame = 0;
  uint8_t      out[AUDIO_BLOCK_MAX_LEN];
  while (last != AUDIO_PLAN_FILE_END)
  {
    audio_block_t block;
    int32_t       w_len = 0;
    // Each pass of the outer loop is one cycle with w_len back at 0. Four cycles of 350 + 150
    // frames take all 2000, and the next one finds the end.
    while ((last = audioWavPlanBlock(1000, w_len, 700, 2, fmt.stream_size, index, &block)) == AUDIO_PLAN_BLOCK)
    {
      // The pattern is renewed before each block, so a byte the builder does not write cannot pass
      // for silence or for older audio.
      memset(out, 0x5A, sizeof(out));
      ASSERT_EQ(4u * (block.r_len + 1),
                audioWavBuildStreamBlock(&fmt, file.data(), (int64_t)file.size(), index, &block, out, sizeof(out)));
      ASSERT_EQ((uint32_t)block.next_index, leGet32(out, 0));
      for (int i = 0; i < block.r_len; i++, frame++)
      {
        // len counts bytes of the converted stream, so len / 4 is the number of frames that hold
        // audio. The frames after them must be 0.
        bool in_file = i < block.len / 4;
        ASSERT_EQ(in_file ? frame : 0, leGetI16(out, 4 + 4 * i)) << "frame " << frame;
        ASSERT_EQ(in_file ? (int16_t)(0x10000 - frame) : 0, leGetI16(out, 6 + 4 * i)) << "frame " << frame;
      }
      // frame advanced by the whole r_len, so any silent frames are taken back out. A full block
      // subtracts 0.
      frame -= block.r_len - block.len / 4;
      index = block.next_index;
      w_len = block.w_len;
    }
  }
  EXPECT_EQ(2000, frame);
  // The position ends on the size of the converted stream, not on that of the file.
  EXPECT_EQ(fmt.stream_size, index);

  // Blocks that do not start on a frame of the stream, or reach past it, are not built.
  // clang-format off
  struct { int32_t index; audio_block_t block; } bad[] = {
    {1026, {250, 1000, 500, 2026}},
    {1020, {250, 1000, 500, 2020}},
    {1024 + 7600, {250, 1000, 500, 1024 + 8600}},
    {1024, {250, 1002, 500, 2026}},
    {1024, {100, 1000, 200, 2024}},
  };
  // clang-format on
  for (const auto &b : bad)
  {
    // The stream covers 1024 to 9024 in steps of 4. 1026 lies inside a frame, 1020 lies before the
    // audio, and 8624 + 1000 = 9624 is past the end. A len of 1002 is not a whole number of frames
    // and is more than 250 frames hold, and 100 frames hold just 400 bytes.
    EXPECT_EQ(0u, audioWavBuildStreamBlock(&fmt, file.data(), (int64_t)file.size(), b.index, &b.block, out, sizeof(out)))
      << "at " << b.index;
  }
}

TEST(AudioWavProgress, ShareOfLargeFilesDoesNotOverflow)
{
  // 0x40000000 * 100 does not fit in 32 bits, so the product has to be formed in a wider type.
  EXPECT_NEAR(50.0, audioWavPercent(0x40000000, 0x7FFFFFFE), 0.001);
  EXPECT_NEAR(100.0, audioWavPercent(0x7FFFFFFF, 0x7FFFFFFF), 0.001);
  EXPECT_NEAR(2024.0 * 100 / 100000, audioWavPercent(2024, 100000), 1e-9);
  // An empty file gives 0 and not a division by zero.
  EXPECT_EQ(0.0, audioWavPercent(5, 0));
}

TEST(AudioWavBegin, AnnouncementWireBytes)
{
  // clang-format off
  struct { const char *path, *name; } paths[] = {
    {"music/take1.wav", "take1.wav"},
    {"C:\\sounds\\a.wav", "a.wav"},
    {"/x/y\\z.wav", "z.wav"},
    {"plain.wav", "plain.wav"},
    {"dir/", ""},
  };
  // clang-format on
  for (const auto &p : paths)
  {
    // Both kinds of slash separate, and the last one of either kind counts. A path that ends in a
    // slash has an empty name.
    EXPECT_STREQ(p.name, getFileNameFromPath(p.path)) << p.path;
  }

  audio_begin_t begin;
  uint8_t       wire[AUDIO_BEGIN_LEN];

  // Prefilled with a nonzero pattern, so a field or padding byte left unset would show up on the
  // wire.
  memset(&begin, 0x5A, sizeof(begin));
  audioWavFillBegin(&begin, 1, "take1.wav", 48000, 0x01020304);
  audioWavEncodeBegin(&begin, wire);
  EXPECT_EQ(1, wire[0]);
  EXPECT_EQ(0, memcmp(&wire[1], "take1.wav", 9));
  // The name field takes bytes 1 to 128, and 129 to 131 bring the next field to offset 132.
  for (int i = 1 + 9; i < 132; i++)
  {
    ASSERT_EQ(0, wire[i]) << "name padding and reserved bytes are zero, byte " << i;
  }
  EXPECT_EQ(48000u, leGet32(wire, 132));
  // The lowest byte of 0x01020304 comes first and the highest last, so the size is little-endian
  // on the wire.
  EXPECT_EQ(0x04, wire[136]);
  EXPECT_EQ(0x01, wire[139]);
  for (int i = 140; i < 144; i++)
  {
    EXPECT_EQ(0, wire[i]) << "file type and padding, byte " << i;
  }

  // Two characters more than the 128-byte name field can hold.
  std::string long_name(130, 'n');
  audioWavFillBegin(&begin, 0, long_name.c_str(), 8000, 100);
  audioWavEncodeBegin(&begin, wire);
  EXPECT_EQ(0, wire[0]);
  EXPECT_EQ(0, memcmp(&wire[1], long_name.data(), 128));  // no terminator fits
  // The byte right after the name field is still 0, so the extra characters were cut and did not
  // spill over.
  EXPECT_EQ(0, wire[129]);
}

}  // namespace
