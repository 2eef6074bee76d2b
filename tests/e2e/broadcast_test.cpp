// A broadcast never picks a board: simulated boards, each a host of its own
// on a private network the test makes, answer the tool's broadcast. With
// more than one answering within the window (300 ms after the first answer,
// or --wait), the run sends nothing more, lists the boards on standard
// error and ends with status 1, every board having seen only the first
// request and its flash untouched; one board alone is flashed as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_e2e.h"
#include "devsim.h"
#include "download_run.h"
#include "netns.h"
#include "proc.h"

namespace {

const std::string kNet        = "10.79.0";
const unsigned    kFlashBytes = 65536;

struct bcast_case_t
{
  const char              *name;
  int                      boards;
  const char              *job;    // "download", "info" or "stream"
  std::vector<std::string> extra;  // more words for the tool
  std::vector<std::string> last;   // more options for the last board's simulator
};

// clang-format off
const bcast_case_t bcast_cases[] = {
  {"one_board_is_flashed", 1, "download", {}, {}},
  {"two_boards", 2, "download", {}, {}},
  {"three_boards", 3, "download", {}, {}},
  {"two_boards_info", 2, "info", {}, {}},
  {"two_boards_stream", 2, "stream", {}, {}},
  // The second answer comes 500 ms after the first: within --wait 1000.
  {"a_late_board_within_wait", 2, "download", {"--wait", "1000"}, {"--delay-ms", "500:0x00"}},
};
// clang-format on

void PrintTo(const bcast_case_t &c, std::ostream *os)
{
  *os << c.name;
}

struct board_t
{
  netns_host_t host;
  std::string  flash;
  std::string  err;
};

class BroadcastBoards : public ::testing::TestWithParam<bcast_case_t>
{
};

TEST_P(BroadcastBoards, MoreThanOneAnsweringRefusesTheRun)
{
  if (!netnsInside())
  {
    netnsRerunSelf();
    return;
  }
  const bcast_case_t &c = GetParam();
  ASSERT_TRUE(netnsBridgeUp(kNet));

  std::vector<board_t> boards((size_t)c.boards);
  for (int i = 0; i < c.boards; i++)
  {
    board_t                 &b    = boards[(size_t)i];
    std::vector<std::string> argv = {devsimPath(), "--udp", "0.0.0.0:5000",
                                     "-v", "--flash-size", std::to_string(kFlashBytes),
                                     "--flash-out", "", "--max-requests",
                                     "1000"};
    b.flash                       = tempDir() + "/flash-" + c.name + "-" + std::to_string(i) + ".bin";
    argv[7]                       = b.flash;
    std::vector<std::string> ver  = downSimVersionArgs();
    argv.insert(argv.end(), ver.begin(), ver.end());
    if (i == c.boards - 1)
    {
      argv.insert(argv.end(), c.last.begin(), c.last.end());
    }
    // Host numbers out of their text order: the list is in address order.
    ASSERT_TRUE(netnsHostStart(&b.host, kNet, 30 - 9 * i, argv)) << i;
    std::string endpoint;
    ASSERT_TRUE(procReadLine(&b.host.proc, &endpoint, 5000)) << i;
  }

  image_spec_t  spec = imageSpecWithRecord();
  down_expect_t e;
  e.spec                        = spec;
  e.image                       = imageMake(spec);
  e.file                        = writeTempFile(std::string("fw-") + c.name + ".bin", e.image);
  std::string              wav  = writeTempFile(std::string(c.name) + ".wav", audio_e2e::makeRawWav(2, 8000, 1024 + 4000));
  std::vector<std::string> argv = {loaderPath(), "-m", "udp", "-f", e.file};
  if (std::string(c.job) == "stream")
  {
    argv = {loaderPath(), "-m", "audio", "-f", wav};
  }
  else if (std::string(c.job) == "info")
  {
    argv = {loaderPath(), "-m", "udp", "--info"};
  }
  argv.insert(argv.end(), c.extra.begin(), c.extra.end());

  proc_result_t r = procRun(argv, 60000);
  for (board_t &b : boards)
  {
    b.err = netnsHostStop(&b.host);
  }
  ASSERT_FALSE(r.timed_out) << r.out << r.err;

  const char *first = std::string(c.job) == "stream" ? "cmd 0x0021" : "cmd 0x0000";
  if (c.boards == 1)
  {
    // As before, after the window.
    e.echo = {"-m udp", "-f " + e.file, "-p 255.255.255.255"};
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(downMaskTimes(r.out), downGoodRun(e, 1024, "ip : " + kNet + ".30 : 5000"));
    EXPECT_EQ(downCheckFlash(boards[0].flash, e.image), "");
    EXPECT_EQ(r.err.find("answered the broadcast"), std::string::npos) << r.err;
    EXPECT_GE(r.elapsed_ms, 300u + 3500u) << "the window, then the reboot wait";
    return;
  }

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string list;
  for (int i = c.boards - 1; i >= 0; i--)
  {
    list += kNet + "." + std::to_string(30 - 9 * i) + ":5000\t" +
            (std::string(c.job) == "stream" ? "-" : "bootloader") + "\t-\t-\t-\t-\n";
  }
  list += std::to_string(c.boards) + " boards answered the broadcast\n";
  EXPECT_NE(r.err.find(list), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0x0025 ERR_CMD_MANY_BOARDS: more than one board answered the broadcast (listed above): "
                       "nothing more was sent to any: name one with -p\n"),
            std::string::npos)
    << r.err;
  EXPECT_EQ(r.out.find("ip : "), std::string::npos) << r.out;
  if (std::string(c.job) == "download")
  {
    EXPECT_NE(r.out.find("## Read Info \n##\nFail : 0x0025\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("## Begin"), std::string::npos) << r.out;
  }
  for (const board_t &b : boards)
  {
    SCOPED_TRACE(b.host.addr);
    // The first request reached every board; nothing came after it.
    EXPECT_EQ(devsimCount(b.err, "requests"), 1) << b.err;
    EXPECT_EQ(devsimCount(b.err, first), 1) << b.err;
    EXPECT_EQ(downReadFile(b.flash), std::string(kFlashBytes, '\xFF')) << "the flash was written";
  }
}

INSTANTIATE_TEST_SUITE_P(Window, BroadcastBoards, ::testing::ValuesIn(bcast_cases),
                         [](const ::testing::TestParamInfo<bcast_case_t> &info) { return info.param.name; });

}  // namespace
