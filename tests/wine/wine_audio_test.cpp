// The Windows build streams a WAV file to the simulator over UDP and over a
// COM port: every frame arrives in order, and the transcript is the Linux
// build's, apart from the progress figures that depend on the device's pace.

#include <gtest/gtest.h>

#include "../e2e/audio_e2e.h"
#include "wine_run.h"

using namespace audio_e2e;
using namespace wine_run;

namespace {

#define RUN_TIMEOUT_MS 60000

// Progress lines ("Play : 12.34%, 4096   \r") follow the room the device
// reports at each moment; the rest of the transcript is fixed.
static std::string withoutProgress(const std::string &out, const std::string &port)
{
  static const std::regex progress("Play +: [0-9.]+%, [0-9]+ *\r");
  return replaceAll(std::regex_replace(crlfToLf(out), progress, ""), "-p " + port + "\n", "-p <port>\n");
}

struct audio_case_t
{
  const char   *label;
  devsim_link_t link;
};

static void PrintTo(const audio_case_t &c, std::ostream *os)
{
  *os << c.label;
}

class WineAudio : public ::testing::TestWithParam<audio_case_t>
{
 protected:
  void SetUp() override
  {
    std::string why = wineMissing();
    if (!why.empty())
    {
      GTEST_SKIP() << why;
    }
  }
};

// One stream of wav to a fresh simulator recording it; port is set to the
// text given with -p.
static proc_result_t streamOnce(devsim_link_t link, bool windows, const std::string &wav,
                                const std::string &record, std::string *p_port)
{
  devsim_t      sim;
  proc_result_t r;
  wine_com_t    com;

  if (!devsimStart(&sim, link, {"--record", record}))
  {
    ADD_FAILURE() << "the simulator did not start";
    return r;
  }
  *p_port = sim.endpoint;
  if (windows && link == DEVSIM_PTY)
  {
    if (!wineComMap(&com, sim.endpoint))
    {
      ADD_FAILURE() << "no free COM name";
      devsimStop(&sim);
      return r;
    }
    *p_port = com.name;
  }
  std::vector<std::string> args = {"-m", "audio", "-p", *p_port, "-b", "115200", "-f", wav};
  r                             = procRun(windows ? winArgv(args) : linuxArgv(args), RUN_TIMEOUT_MS);
  std::string sim_err           = devsimStop(&sim);
  EXPECT_EQ(devsimCount(sim_err, "violations"), 0) << sim_err;
  return r;
}

TEST_P(WineAudio, EveryFrameArrivesAndTranscriptMatchesLinux)
{
  const audio_case_t &c       = GetParam();
  std::string         tag     = c.label;
  std::string         wav     = writeTempFile("wine-" + tag + ".wav", makeRawWav(2, 16000, 1024 + 4 * 6000));
  std::string         win_rec = recordPath("wine-" + tag + "-win.wav");
  std::string         lin_rec = recordPath("wine-" + tag + "-lin.wav");
  std::string         win_port, lin_port;

  proc_result_t win = streamOnce(c.link, true, wav, win_rec, &win_port);
  proc_result_t lin = streamOnce(c.link, false, wav, lin_rec, &lin_port);

  ASSERT_FALSE(win.timed_out) << win.out;
  EXPECT_EQ(win.status, 0) << win.err;
  EXPECT_EQ(lin.status, 0) << lin.err;
  expectSameFrames(expectedFrames(readFileBytes(wav)), recordedFrames(readFileBytes(win_rec)));
  EXPECT_EQ(withoutProgress(win.out, win_port), withoutProgress(lin.out, lin_port));
  EXPECT_NE(crlfToLf(win.out).find("Play          : 100.00%"), std::string::npos) << win.out;
}

INSTANTIATE_TEST_SUITE_P(Links, WineAudio,
                         ::testing::Values(audio_case_t{"udp", DEVSIM_UDP}, audio_case_t{"com", DEVSIM_PTY}),
                         [](const ::testing::TestParamInfo<audio_case_t> &info) { return info.param.label; });

}  // namespace
