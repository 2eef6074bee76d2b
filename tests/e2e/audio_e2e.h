#ifndef TESTS_E2E_AUDIO_E2E_H_
#define TESTS_E2E_AUDIO_E2E_H_

// Shared pieces of the streaming tests: WAV files made by other programs, the
// frames a stream of them must deliver, and the frames a recording holds.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_run.h"
#include "devsim.h"
#include "le_bytes.h"
#include "proc.h"

namespace audio_e2e {

typedef struct
{
  int16_t l;
  int16_t r;
} frame_t;

inline bool operator==(const frame_t &a, const frame_t &b)
{
  return a.l == b.l && a.r == b.r;
}

// Full path of a program found on PATH, or "".
inline std::string findProgram(const std::string &name)
{
  const char       *path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string       dir;

  while (std::getline(dirs, dir, ':'))
  {
    std::string full = dir + "/" + name;
    if (!dir.empty() && access(full.c_str(), X_OK) == 0)
    {
      return full;
    }
  }
  return "";
}

inline std::string readFileBytes(const std::string &path)
{
  std::ifstream     f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A stereo or mono tone of the given length made by sox; "" when sox is absent.
inline std::string makeSoxWav(const std::string &name, int channels, int rate, double seconds)
{
  std::string sox  = findProgram("sox");
  std::string path = tempDir() + "/" + name;

  if (sox.empty())
  {
    return "";
  }
  // Different tones left and right, so a swapped or shifted frame shows.
  std::vector<std::string> argv = {sox, "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                                   "-b", "16", "-e", "signed-integer", path,
                                   "synth", std::to_string(seconds), "sine", "440"};
  if (channels == 2)
  {
    argv.push_back("sine");
    argv.push_back("660");
  }
  argv.push_back("vol");
  argv.push_back("0.5");
  proc_result_t r = procRun(argv, 20000);
  return r.status == 0 ? path : "";
}

// Speech made by espeak-ng (mono); "" when espeak-ng is absent.
inline std::string makeSpeechWav(const std::string &name, const std::string &text)
{
  std::string espeak = findProgram("espeak-ng");
  std::string path   = tempDir() + "/" + name;

  if (espeak.empty())
  {
    return "";
  }
  proc_result_t r = procRun({espeak, "-s", "300", "-w", path, text}, 20000);
  return r.status == 0 ? path : "";
}

// What the device must receive: the samples from byte 1024 on as stereo
// frames (a mono sample on both sides), the last frame's missing bytes zero.
inline std::vector<frame_t> expectedFrames(const std::string &file)
{
  std::vector<frame_t> frames;
  uint16_t             channels = leGet16(file, 22);
  size_t               step     = channels == 2 ? 4 : 2;

  for (size_t at = 1024; at < file.size(); at += step)
  {
    std::string s = file.substr(at, step);
    s.resize(4, '\0');
    frame_t f;
    f.l = leGetI16(s, 0);
    f.r = channels == 2 ? leGetI16(s, 2) : f.l;
    frames.push_back(f);
  }
  return frames;
}

// The body of a WAV file's first chunk named id (cut to the file), or "".
inline std::string wavChunk(const std::string &wav, const char *id)
{
  size_t at = 12;

  while (at + 8 <= wav.size())
  {
    uint32_t size = leGet32(wav, at + 4);
    if (wav.compare(at, 4, id) == 0)
    {
      return wav.substr(at + 8, size);
    }
    at += 8 + (size_t)size + (size & 1);
  }
  return "";
}

// The frames of a 16-bit PCM WAV file's "data" chunk as the device hears
// them: one channel on both sides, of more the first two.
inline std::vector<frame_t> pcm16Frames(const std::string &wav)
{
  std::vector<frame_t> frames;
  std::string          fmt      = wavChunk(wav, "fmt ");
  std::string          data     = wavChunk(wav, "data");
  size_t               channels = fmt.size() >= 16 ? (size_t)leGet16(fmt, 2) : 0;

  for (size_t p = 0; channels > 0 && p + 2 * channels <= data.size(); p += 2 * channels)
  {
    int16_t l = leGetI16(data, p);
    frames.push_back(frame_t{l, channels > 1 ? leGetI16(data, p + 2) : l});
  }
  return frames;
}

// The frames of a recorded WAV file (16-bit stereo).
inline std::vector<frame_t> recordedFrames(const std::string &wav)
{
  return pcm16Frames(wav);
}

// The recording must hold exactly the expected frames, in order, followed
// only by the silent frames that pad the last block.
inline void expectSameFrames(const std::vector<frame_t> &expected, const std::vector<frame_t> &got)
{
  ASSERT_GE(got.size(), expected.size()) << "frames lost";
  for (size_t i = 0; i < expected.size(); i++)
  {
    ASSERT_TRUE(expected[i] == got[i]) << "frame " << i << " of " << expected.size()
                                       << ": expected " << expected[i].l << "/" << expected[i].r
                                       << ", got " << got[i].l << "/" << got[i].r;
  }
  ASSERT_LT(got.size() - expected.size(), 350u) << "more than one block of padding";
  for (size_t i = expected.size(); i < got.size(); i++)
  {
    ASSERT_TRUE(got[i] == (frame_t{0, 0})) << "padding frame " << i << " is not silence";
  }
}

inline size_t countOf(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
  {
    n++;
  }
  return n;
}

// A count of the simulator's summary; a command never seen has no line.
inline long simSeen(const std::string &sim_err, const std::string &name)
{
  long n = devsimCount(sim_err, name);
  return n < 0 ? 0 : n;
}

// One run of the tool against a fresh simulator.
struct stream_run_t
{
  proc_result_t tool;
  std::string   sim_err;  // the simulator's summary
  std::string   endpoint;
};

// Streams wav to a simulator started with sim_args (a serial link at baud);
// the tool's standard input is /dev/null, so no key can stop it.
inline stream_run_t streamFile(devsim_link_t link, const std::vector<std::string> &sim_args,
                               const std::string &wav, unsigned timeout_ms = 20000, uint32_t baud = 115200)
{
  stream_run_t run;
  devsim_t     sim;

  if (!devsimStart(&sim, link, sim_args))
  {
    ADD_FAILURE() << "the simulator did not start";
    return run;
  }
  run.endpoint = sim.endpoint;
  run.tool     = procRun(toolArgs(link, sim.endpoint, wav, baud), timeout_ms);
  run.sim_err  = devsimStop(&sim);
  EXPECT_FALSE(run.tool.timed_out) << run.tool.out;
  return run;
}

inline std::string recordPath(const std::string &name)
{
  return tempDir() + "/" + name;
}

struct log_block_t
{
  unsigned cmd;
  unsigned position;
  unsigned frames;
};

// The lines of the simulator's record log: blocks (cmd, position, frames),
// or with announcements set the announcements (0x0021, file size, sample rate).
inline std::vector<log_block_t> readRecordLog(const std::string &path, bool announcements = false)
{
  std::vector<log_block_t> blocks;
  std::istringstream       lines(readFileBytes(path));
  std::string              line;

  while (std::getline(lines, line))
  {
    log_block_t b;
    if (sscanf(line.c_str(), "%x %u %u", &b.cmd, &b.position, &b.frames) == 3 &&
        (b.cmd == 0x21) == announcements)
    {
      blocks.push_back(b);
    }
  }
  return blocks;
}

inline void expectWholeStream(devsim_link_t link, const std::string &wav, const std::string &tag,
                              const std::vector<std::string> &sim_args = {}, uint32_t baud = 115200)
{
  std::string              record = recordPath(tag + "-rec.wav");
  std::vector<std::string> args   = {"--record", record};
  args.insert(args.end(), sim_args.begin(), sim_args.end());
  stream_run_t run  = streamFile(link, args, wav, 20000, baud);
  std::string  file = readFileBytes(wav);

  EXPECT_EQ(0, run.tool.status) << run.tool.out << run.tool.err;
  EXPECT_NE(std::string::npos, run.tool.out.find("File End\n")) << run.tool.out;
  EXPECT_NE(std::string::npos, run.tool.out.find("free()\n")) << run.tool.out;
  EXPECT_EQ(std::string::npos, run.tool.out.find("Fail")) << run.tool.out;
  EXPECT_EQ(0, devsimCount(run.sim_err, "violations")) << run.sim_err;
  EXPECT_EQ(1, devsimCount(run.sim_err, "cmd 0x0021")) << run.sim_err;
  EXPECT_EQ(1, devsimCount(run.sim_err, "cmd 0x0022")) << run.sim_err;

  std::string recorded = readFileBytes(record);
  ASSERT_GE(recorded.size(), 44u) << "no recording";
  EXPECT_EQ(leGet32(file, 24), leGet32(recorded, 24)) << "sample rate announced";
  expectSameFrames(expectedFrames(file), recordedFrames(recorded));
}

}  // namespace audio_e2e

#endif
