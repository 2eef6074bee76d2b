#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "audio_wav.h"

namespace {

void put32(std::vector<uint8_t> *p_buf, size_t at, uint32_t v)
{
  for (int i = 0; i < 4; i++)
  {
    (*p_buf)[at + i] = (uint8_t)(v >> (8 * i));
  }
}

void put16(std::vector<uint8_t> *p_buf, size_t at, uint16_t v)
{
  (*p_buf)[at]     = (uint8_t)v;
  (*p_buf)[at + 1] = (uint8_t)(v >> 8);
}

uint32_t get32(const uint8_t *p)
{
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

int16_t get16(const uint8_t *p)
{
  return (int16_t)((uint16_t)p[0] | ((uint16_t)p[1] << 8));
}

// A file whose sample at byte offset k holds the value k / 2 + 1, so every
// sample says where it came from.
std::vector<uint8_t> countingFile(size_t size)
{
  std::vector<uint8_t> buf(size, 0);
  for (size_t k = 0; k + 1 < size; k += 2)
  {
    put16(&buf, k, (uint16_t)(k / 2 + 1));
  }
  return buf;
}

// Runs one cycle of room through the planner; returns the frames of each block.
std::vector<int32_t> planCycle(uint32_t room, uint32_t write_buf_len, int32_t channels,
                               int64_t file_size, int32_t *p_index, audio_plan_t *p_last)
{
  std::vector<int32_t> frames;
  audio_block_t block;
  int32_t w_len = 0;

  for (int guard = 0; guard < 100000; guard++)
  {
    audio_plan_t plan = audioWavPlanBlock(room, w_len, write_buf_len, channels, file_size, *p_index, &block);
    if (plan != AUDIO_PLAN_BLOCK)
    {
      *p_last = plan;
      return frames;
    }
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
  wavfile_header_t header;

  memcpy(&buf[0], "RIFF", 4);
  put32(&buf, 4, 0x12345678);
  memcpy(&buf[8], "WAVE", 4);
  memcpy(&buf[12], "fmt ", 4);
  put32(&buf, 16, 16);
  put16(&buf, 20, 1);
  put16(&buf, 22, 0xFFFE);         // -2: sign kept
  put32(&buf, 24, 44100);
  put32(&buf, 28, 176400);
  put16(&buf, 32, 4);
  put16(&buf, 34, 16);
  memcpy(&buf[36], "data", 4);
  put32(&buf, 40, 0xFFFFFFFF);     // -1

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

  EXPECT_FALSE(audioWavReadHeader(buf.data(), 43, &header));
  EXPECT_FALSE(audioWavReadHeader(nullptr, 44, &header));
}

TEST(AudioWavChannels, StagingAreaBoundsTheChannelCount)
{
  struct { int32_t channels; uint32_t write_buf_len; bool fits; } cases[] = {
    {0, 500, true},  {1, 500, true},  {2, 500, true},  {16, 500, true}, {17, 500, false},
    {11, 700, true}, {12, 700, false}, {-1, 500, false}, {-32768, 700, false}, {32767, 700, false},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(c.fits, audioWavChannelsFit(c.channels, c.write_buf_len))
        << c.channels << " channels, " << c.write_buf_len << " slots";
  }
}

TEST(AudioWavPlan, RoomSplitsIntoBlocksOfTheTransport)
{
  struct {
    uint32_t room, write_buf_len;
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
  for (const auto &c : cases)
  {
    int32_t index = AUDIO_WAV_DATA_START;
    audio_plan_t last = AUDIO_PLAN_BLOCK;
    std::vector<int32_t> frames = planCycle(c.room, c.write_buf_len, 2, 1 << 20, &index, &last);

    EXPECT_EQ(c.frames, frames) << "room " << c.room << ", " << c.write_buf_len << " slots";
    EXPECT_EQ(AUDIO_PLAN_CYCLE_DONE, last) << "room " << c.room;
  }
}

TEST(AudioWavPlan, BytesTakenFollowTheChannelsAndTheFileEnd)
{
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
  for (const auto &c : cases)
  {
    audio_block_t block = {};
    audio_plan_t plan = audioWavPlanBlock(1000, 0, 500, c.channels, c.file_size, c.file_index, &block);

    EXPECT_EQ(c.plan, plan) << c.channels << " channels, size " << c.file_size;
    if (plan == AUDIO_PLAN_BLOCK)
    {
      EXPECT_EQ(250, block.r_len);
      EXPECT_EQ(c.len, block.len);
      EXPECT_EQ(c.next_index, block.next_index);
    }
  }
}

TEST(AudioWavPlan, PositionsPastTwoGigabytesNeverWrap)
{
  audio_block_t block = {};

  ASSERT_EQ(AUDIO_PLAN_BLOCK, audioWavPlanBlock(700, 0, 700, 2, 0x1FFFFFFFFLL, INT32_MAX - 10, &block));
  EXPECT_EQ(10, block.len);
  EXPECT_EQ(INT32_MAX, block.next_index);
  EXPECT_EQ(AUDIO_PLAN_FILE_END, audioWavPlanBlock(700, 0, 700, 2, 0x1FFFFFFFFLL, INT32_MAX, &block));
}

TEST(AudioWavPlan, WholeFileIsTakenOnceInOrder)
{
  // 1024 + 5000 bytes of stereo at a room of 1000 on serial: every byte from
  // 1024 on is taken exactly once and the stream then ends.
  int32_t index = AUDIO_WAV_DATA_START;
  int64_t file_size = AUDIO_WAV_DATA_START + 5000;
  audio_plan_t last = AUDIO_PLAN_BLOCK;
  int cycles = 0;

  while (last != AUDIO_PLAN_FILE_END && cycles < 100)
  {
    planCycle(1000, 500, 2, file_size, &index, &last);
    cycles++;
  }
  EXPECT_EQ(AUDIO_PLAN_FILE_END, last);
  EXPECT_EQ(file_size, index);
  EXPECT_EQ(3, cycles);  // two cycles of 2000 bytes, the third takes 1000 and finds the end
}

TEST(AudioWavBuild, StereoFramesKeepTheirOrderAfterThePositionWord)
{
  std::vector<uint8_t> file = countingFile(100000);
  audio_block_t block;
  uint8_t out[AUDIO_BLOCK_MAX_LEN];

  ASSERT_EQ(AUDIO_PLAN_BLOCK, audioWavPlanBlock(1000, 0, 500, 2, (int64_t)file.size(), 1024, &block));
  ASSERT_EQ(1004u, audioWavBuildBlock(file.data(), (int64_t)file.size(), 1024, 2, &block, out, sizeof(out)));
  EXPECT_EQ(2024u, get32(out));
  for (int i = 0; i < 250; i++)
  {
    ASSERT_EQ(get16(&file[1024 + 4 * i]), get16(&out[4 + 4 * i])) << "left of frame " << i;
    ASSERT_EQ(get16(&file[1026 + 4 * i]), get16(&out[6 + 4 * i])) << "right of frame " << i;
  }
}

TEST(AudioWavBuild, MonoSamplesGoToBothSides)
{
  std::vector<uint8_t> file = countingFile(100000);
  audio_block_t block;
  uint8_t out[AUDIO_BLOCK_MAX_LEN];

  ASSERT_EQ(AUDIO_PLAN_BLOCK, audioWavPlanBlock(1000, 0, 700, 1, (int64_t)file.size(), 1024, &block));
  ASSERT_EQ(1404u, audioWavBuildBlock(file.data(), (int64_t)file.size(), 1024, 1, &block, out, sizeof(out)));
  EXPECT_EQ(1024u + 700u, get32(out));
  for (int i = 0; i < 350; i++)
  {
    int16_t sample = get16(&file[1024 + 2 * i]);
    ASSERT_EQ(sample, get16(&out[4 + 4 * i])) << "left of frame " << i;
    ASSERT_EQ(sample, get16(&out[6 + 4 * i])) << "right of frame " << i;
  }
}

TEST(AudioWavBuild, FramesPastTheFileEndAreSilence)
{
  // Build a full block first, so stale bytes would show if anything kept them.
  std::vector<uint8_t> file = countingFile(1024 + 1000 + 101);
  file.back() = 0xAB;  // a lone low byte at the very end
  int64_t size = (int64_t)file.size();
  audio_block_t first, last;
  uint8_t out[AUDIO_BLOCK_MAX_LEN];

  ASSERT_EQ(AUDIO_PLAN_BLOCK, audioWavPlanBlock(500, 0, 500, 2, size, 1024, &first));
  ASSERT_EQ(1004u, audioWavBuildBlock(file.data(), size, 1024, 2, &first, out, sizeof(out)));

  ASSERT_EQ(AUDIO_PLAN_BLOCK, audioWavPlanBlock(500, 0, 500, 2, size, first.next_index, &last));
  EXPECT_EQ(101, last.len);
  ASSERT_EQ(1004u, audioWavBuildBlock(file.data(), size, first.next_index, 2, &last, out, sizeof(out)));
  EXPECT_EQ((uint32_t)size, get32(out));
  // 101 bytes: 25 whole frames, then a left sample with only its low byte.
  for (int i = 0; i < 25; i++)
  {
    ASSERT_EQ(get16(&file[2024 + 4 * i]), get16(&out[4 + 4 * i]));
  }
  EXPECT_EQ(file[2124], out[4 + 100]);
  EXPECT_EQ(0, out[4 + 101]);
  for (int i = 26 * 4; i < 1000; i++)
  {
    ASSERT_EQ(0, out[4 + i]) << "byte " << i << " of the frames";
  }
}

TEST(AudioWavBuild, RefusesPlansThatDoNotFit)
{
  std::vector<uint8_t> file = countingFile(4096);
  uint8_t out[AUDIO_BLOCK_MAX_LEN];
  struct { int32_t channels, index; audio_block_t block; uint32_t out_size; } cases[] = {
    {2, 1024, {250, 1001, 500, 2025}, sizeof(out)},    // more bytes than the frames hold
    {2, 4000, {250, 1000, 500, 5000}, sizeof(out)},    // past the file's end
    {2, -4, {250, 1000, 500, 996}, sizeof(out)},
    {0, 1024, {250, 0, 500, 1024}, sizeof(out)},
    {17, 1024, {250, 100, 500, 1124}, sizeof(out)},    // beyond the staging area
    {2, 1024, {350, 1400, 700, 2424}, 1000},           // beyond the output
    {2, 1024, {-1, 0, 0, 1024}, sizeof(out)},
  };
  for (const auto &c : cases)
  {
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
  uint8_t out[AUDIO_BLOCK_MAX_LEN];
  uint32_t seed = 12345;
  auto next = [&seed]() { seed = seed * 1103515245u + 12345u; return seed >> 8; };
  int built = 0;

  for (int n = 0; n < 20000; n++)
  {
    uint32_t room = (n % 7 == 0) ? next() << 8 : next() % 2000;
    uint32_t write_buf_len = (n & 1) ? AUDIO_WRITE_BUF_LEN_UDP : AUDIO_WRITE_BUF_LEN_UART;
    int32_t channels = (int32_t)(next() % 40) - 4;
    int64_t size = (int64_t)(next() % file.size());
    int32_t index = (int32_t)(next() % 3200);
    int32_t w_len = (int32_t)(next() % 1000);
    audio_block_t block;

    audio_plan_t plan = audioWavPlanBlock(room, w_len, write_buf_len, channels, size, index, &block);
    if (plan != AUDIO_PLAN_BLOCK)
    {
      continue;
    }
    ASSERT_GT(block.r_len, 0);
    ASSERT_LE(2 * block.r_len, (int32_t)write_buf_len);
    ASSERT_LE((int64_t)block.w_len, (int64_t)(int32_t)room);
    ASSERT_GT(block.len, 0);
    ASSERT_LE(block.next_index, size);
    ASSERT_EQ(index + block.len, block.next_index);
    ASSERT_EQ(4u * (uint32_t)(block.r_len + 1),
              audioWavBuildBlock(file.data(), size, index, channels, &block, out, sizeof(out)));
    built++;
  }
  EXPECT_GT(built, 2000) << "the inputs should reach the block builder often";
}

TEST(AudioWavProgress, ShareOfLargeFilesDoesNotOverflow)
{
  EXPECT_NEAR(50.0, audioWavPercent(0x40000000, 0x7FFFFFFE), 0.001);
  EXPECT_NEAR(100.0, audioWavPercent(0x7FFFFFFF, 0x7FFFFFFF), 0.001);
  EXPECT_NEAR(2024.0 * 100 / 100000, audioWavPercent(2024, 100000), 1e-9);
  EXPECT_EQ(0.0, audioWavPercent(5, 0));
}

TEST(AudioWavBegin, AnnouncementWireBytes)
{
  struct { const char *path, *name; } paths[] = {
    {"music/take1.wav", "take1.wav"},
    {"C:\\sounds\\a.wav", "a.wav"},
    {"/x/y\\z.wav", "z.wav"},
    {"plain.wav", "plain.wav"},
    {"dir/", ""},
  };
  for (const auto &p : paths)
  {
    EXPECT_STREQ(p.name, getFileNameFromPath(p.path)) << p.path;
  }

  audio_begin_t begin;
  uint8_t wire[AUDIO_BEGIN_LEN];

  memset(&begin, 0x5A, sizeof(begin));
  audioWavFillBegin(&begin, 1, "take1.wav", 48000, 0x01020304);
  audioWavEncodeBegin(&begin, wire);
  EXPECT_EQ(1, wire[0]);
  EXPECT_EQ(0, memcmp(&wire[1], "take1.wav", 9));
  for (int i = 1 + 9; i < 132; i++)
  {
    ASSERT_EQ(0, wire[i]) << "name padding and reserved bytes are zero, byte " << i;
  }
  EXPECT_EQ(48000u, get32(&wire[132]));
  EXPECT_EQ(0x04, wire[136]);
  EXPECT_EQ(0x01, wire[139]);
  for (int i = 140; i < 144; i++)
  {
    EXPECT_EQ(0, wire[i]) << "file type and padding, byte " << i;
  }

  std::string long_name(130, 'n');
  audioWavFillBegin(&begin, 0, long_name.c_str(), 8000, 100);
  audioWavEncodeBegin(&begin, wire);
  EXPECT_EQ(0, wire[0]);
  EXPECT_EQ(0, memcmp(&wire[1], long_name.data(), 128));  // no terminator fits
  EXPECT_EQ(0, wire[129]);
}

}  // namespace
