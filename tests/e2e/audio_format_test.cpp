// WAV files in the sample formats audio editors write, made by sox from one
// tone and streamed to the simulator over a pseudo-terminal and over UDP:
// what the device records must be sox's own conversion of the same file to
// 16-bit (without dither), and compressed files are refused before anything
// is announced.

#include "audio_e2e.h"

using namespace audio_e2e;

namespace {

struct format_case_t
{
  const char              *name;
  std::vector<std::string> sox_out;  // sox's output options for the file
  bool                     as_is;    // 16-bit PCM: the bytes from 1024 on, unconverted
};

void PrintTo(const format_case_t &c, std::ostream *os)
{
  *os << c.name;
}

const format_case_t kFormats[] = {
  {"U8", {"-b", "8", "-e", "unsigned-integer"}, false},
  {"S16", {"-b", "16", "-e", "signed-integer"}, true},
  {"S24", {"-t", "wavpcm", "-b", "24", "-e", "signed-integer"}, false},
  {"S24Extensible", {"-b", "24", "-e", "signed-integer"}, false},  // sox writes 0xFFFE above 16 bits
  {"S32", {"-t", "wavpcm", "-b", "32", "-e", "signed-integer"}, false},
  {"F32", {"-b", "32", "-e", "floating-point"}, false},
  {"F64", {"-b", "64", "-e", "floating-point"}, false},
  {"MonoS24", {"-b", "24", "-e", "signed-integer", "-c", "1"}, false},
  // Six channels whose first two are the tone's left and right and the
  // rest differ, so a wrong pair or stride shows; 16-bit ones are 0xFFFE.
  {"SixChannelsS16", {"-b", "16", "-e", "signed-integer", "-c", "6"}, false},
  {"SixChannelsF32", {"-b", "32", "-e", "floating-point", "-c", "6"}, false},
};

// A stereo float tone near full scale with different left and right, so
// every output format has low bits to round.
std::string makeSource(const std::string &tag)
{
  std::string   path = tempDir() + "/" + tag + "-source.wav";
  proc_result_t r    = procRun({findProgram("sox"), "-n", "-r", "16000", "-c", "2", "-b", "32", "-e", "floating-point",
                                path, "synth", "0.3", "sine", "440", "sine", "660", "vol", "0.93"},
                               20000);
  return r.status == 0 ? path : "";
}

// sox in.wav [out options] out.wav [effects]; "" when sox fails.
std::string soxConvert(const std::string &in, const std::vector<std::string> &out_opts, const std::string &out,
                       const std::vector<std::string> &effects = {})
{
  std::vector<std::string> argv = {findProgram("sox"), "-D", in};
  argv.insert(argv.end(), out_opts.begin(), out_opts.end());
  argv.push_back(out);
  argv.insert(argv.end(), effects.begin(), effects.end());
  proc_result_t r = procRun(argv, 20000);
  EXPECT_EQ(0, r.status) << r.err;
  return r.status == 0 ? out : "";
}

std::string makeVariant(const format_case_t &c, const std::string &tag)
{
  std::string              source = makeSource(tag);
  std::vector<std::string> effects;

  if (source.empty())
  {
    return "";
  }
  for (size_t i = 0; i + 1 < c.sox_out.size(); i++)
  {
    if (c.sox_out[i] == "-c" && c.sox_out[i + 1] == "6")
    {
      effects = {"remix", "1", "2", "1v0.5", "2v0.5", "1v0.25", "2v0.25"};
    }
  }
  return soxConvert(source, c.sox_out, tempDir() + "/" + tag + ".wav", effects);
}

// Equal within one step of rounding; the rest of the last block is silence.
void expectFramesWithinOneStep(const std::vector<frame_t> &expected, const std::vector<frame_t> &got)
{
  ASSERT_GE(got.size(), expected.size()) << "frames lost";
  for (size_t i = 0; i < expected.size(); i++)
  {
    ASSERT_LE(abs(expected[i].l - got[i].l), 1) << "left of frame " << i << ": " << expected[i].l << " vs " << got[i].l;
    ASSERT_LE(abs(expected[i].r - got[i].r), 1) << "right of frame " << i << ": " << expected[i].r << " vs " << got[i].r;
  }
  ASSERT_LT(got.size() - expected.size(), 350u) << "more than one block of padding";
  for (size_t i = expected.size(); i < got.size(); i++)
  {
    ASSERT_TRUE(got[i] == (frame_t{0, 0})) << "padding frame " << i << " is not silence";
  }
}

class AudioFormatTest : public ::testing::TestWithParam<std::tuple<format_case_t, devsim_link_t>>
{
};

TEST_P(AudioFormatTest, DeviceHearsTheFileAs16BitStereo)
{
  const format_case_t &c    = std::get<0>(GetParam());
  devsim_link_t        link = std::get<1>(GetParam());
  std::string          tag  = std::string("fmt-") + c.name + (link == DEVSIM_PTY ? "-pty" : "-udp");

  if (findProgram("sox").empty())
  {
    GTEST_SKIP() << "sox is not installed (apt-get install sox)";
  }
  std::string wav = makeVariant(c, tag);
  ASSERT_FALSE(wav.empty()) << "sox could not make the file";
  std::string  file   = readFileBytes(wav);
  std::string  record = recordPath(tag + "-rec.wav");
  std::string  log    = recordPath(tag + ".log");
  stream_run_t run    = streamFile(link, {"--record", record, "--record-log", log}, wav);

  EXPECT_EQ(0, run.tool.status) << run.tool.out << run.tool.err;
  EXPECT_EQ("", run.tool.err);
  EXPECT_NE(std::string::npos, run.tool.out.find("Play          : 100.00%")) << run.tool.out;
  EXPECT_NE(std::string::npos, run.tool.out.find("File End\n")) << run.tool.out;
  EXPECT_EQ(std::string::npos, run.tool.out.find("Fail")) << run.tool.out;
  EXPECT_EQ(0, devsimCount(run.sim_err, "violations")) << run.sim_err;
  EXPECT_EQ(1, devsimCount(run.sim_err, "cmd 0x0022")) << run.sim_err;
  // The header lines show the file's own fields, whatever is sent.
  EXPECT_NE(std::string::npos,
            run.tool.out.find("AudioFormat   : " + std::to_string(leGetI16(file, 20)) + "\nNumChannels   : " +
                              std::to_string(leGetI16(file, 22)) + "\nSampleRate    : 16000\n"))
    << run.tool.out;

  std::vector<frame_t> expected;
  if (c.as_is)
  {
    expected = expectedFrames(file);
  }
  else
  {
    std::string sox16 = soxConvert(wav, {"-b", "16", "-e", "signed-integer"}, recordPath(tag + "-sox16.wav"));
    ASSERT_FALSE(sox16.empty());
    expected = pcm16Frames(readFileBytes(sox16));
    ASSERT_EQ(4800u, expected.size()) << "0.3 s at 16 kHz";
  }
  // Positions and the announced size count the stream the device gets: a
  // converted file as a 16-bit stereo file with its samples at byte 1024.
  uint32_t                 stream_size = c.as_is ? (uint32_t)file.size() : 1024u + 4u * (uint32_t)expected.size();
  std::vector<log_block_t> begins      = readRecordLog(log, true);
  std::vector<log_block_t> blocks      = readRecordLog(log);
  ASSERT_EQ(1u, begins.size()) << readFileBytes(log);
  EXPECT_EQ(stream_size, begins[0].position) << "announced size";
  EXPECT_EQ(16000u, begins[0].frames) << "announced sample rate";
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(stream_size, blocks.back().position);

  std::vector<frame_t> got = recordedFrames(readFileBytes(record));
  if (c.as_is)
  {
    expectSameFrames(expected, got);
  }
  else
  {
    expectFramesWithinOneStep(expected, got);
  }
}

INSTANTIATE_TEST_SUITE_P(Sox, AudioFormatTest,
                         ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::Values(DEVSIM_PTY, DEVSIM_UDP)),
                         [](const ::testing::TestParamInfo<AudioFormatTest::ParamType> &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == DEVSIM_PTY ? "Serial" : "Udp");
                         });

// Compressed files: one line on the error stream names the format, and the
// device hears nothing at all.
TEST(AudioFormatRefused, CompressedFilesAreNotAnnounced)
{
  if (findProgram("sox").empty())
  {
    GTEST_SKIP() << "sox is not installed (apt-get install sox)";
  }
  // clang-format off
  struct { const char *encoding; const char *line; devsim_link_t link; } cases[] = {
    {"a-law", "format 0x0006 (A-law) is compressed", DEVSIM_PTY},
    {"u-law", "format 0x0007 (mu-law) is compressed", DEVSIM_UDP},
    {"ima-adpcm", "format 0x0011 (IMA ADPCM) is compressed", DEVSIM_PTY},
    {"ms-adpcm", "format 0x0002 (Microsoft ADPCM) is compressed", DEVSIM_UDP},
  };
  // clang-format on
  std::string source = makeSource("refused");
  ASSERT_FALSE(source.empty());

  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.encoding);
    std::string name = std::string("refused-") + c.encoding + ".wav";
    std::string wav  = soxConvert(source, {"-e", c.encoding}, tempDir() + "/" + name);
    ASSERT_FALSE(wav.empty());
    stream_run_t run = streamFile(c.link, {}, wav);

    EXPECT_EQ(1, run.tool.status) << run.tool.out << run.tool.err;
    EXPECT_EQ(wav + ": " + c.line + ": only PCM and IEEE float WAV files are streamed\n", run.tool.err);
    EXPECT_NE(std::string::npos, run.tool.out.find("BitsPerSample : ")) << run.tool.out;
    EXPECT_EQ(std::string::npos, run.tool.out.find("Play")) << run.tool.out;
    EXPECT_EQ(0, simSeen(run.sim_err, "cmd 0x0021")) << run.sim_err;
    EXPECT_EQ(0, simSeen(run.sim_err, "requests")) << run.sim_err;
  }
}

}  // namespace
