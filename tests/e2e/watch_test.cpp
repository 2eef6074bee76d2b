// --watch through the real tool on a fake port list (ZOV_SYS_ROOT, listed
// every 200 ms): boards plugged into and pulled out of two slots, each
// arrival flashed once, a board left in its slot (or plugged back, by its
// serial number) not flashed again, --count, and Ctrl-C idle and mid-flash.
// The emulated machine's case (tests/vm) does the same over real USB.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ap_sha.h"
#include "devsim.h"
#include "download_run.h"
#include "fake_sysfs.h"
#include "json_events.h"
#include "proc.h"

namespace {

#define WATCH_STEP_MS 30000

class WatchRun : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    name_    = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fake_    = new FakeRoot("watch-" + name_);
    image_   = tempDir() + "/watch-" + name_ + ".bin";
    bytes_   = imageMake(imageSpecWithRecord());
    FILE *fp = fopen(image_.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fwrite(bytes_.data(), 1, bytes_.size(), fp);
    fclose(fp);
    dir_    = tempDir() + "/watch-" + name_ + "-logs";
    ledger_ = tempDir() + "/watch-" + name_ + ".jsonl";
  }

  void TearDown() override
  {
    for (devsim_t &sim : sims_)
    {
      if (sim.proc.pid > 0)
      {
        devsimStop(&sim);
      }
    }
    delete fake_;
  }

  void start(const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = {loaderPath(), "-b", "115200", "-f", image_, "--log-dir", dir_, "--ledger",
                                     ledger_, "--watch"};
    proc_opts_t              opts;

    argv.insert(argv.end(), args.begin(), args.end());
    opts.stdin_null = true;
    opts.env        = {std::string("ZOV_SYS_ROOT=") + fake_->root()};
    ASSERT_TRUE(procStart(&tool_, argv, opts));
    ASSERT_TRUE(procWaitForErr(&tool_, "listed every 200 ms\n", WATCH_STEP_MS)) << tool_.err;
  }

  // A board with its own simulator comes into the USB socket.
  int plug(const std::string &tty, const std::string &socket, const std::string &serial,
           const std::vector<std::string> &sim_args = {})
  {
    std::vector<std::string> argv = {"--flash-out", tempDir() + "/watch-" + name_ + "-" + serial + ".flash"};
    argv.insert(argv.end(), sim_args.begin(), sim_args.end());
    sims_.emplace_back();
    EXPECT_TRUE(devsimStart(&sims_.back(), DEVSIM_PTY, argv));
    fakeUsbPort(fake_, tty, socket, "1.0", "2e8a", "000a", serial);
    fakeNodeTo(fake_, tty, sims_.back().endpoint);
    return (int)sims_.size() - 1;
  }

  // Waits for text on standard error after what was seen so far.
  void expectErr(const std::string &text)
  {
    EXPECT_TRUE(procWaitForErr(&tool_, text, WATCH_STEP_MS, seen_)) << "no \"" << text << "\" in:\n"
                                                                    << tool_.err;
    size_t at = tool_.err.find(text, seen_);
    seen_     = at != std::string::npos ? at + text.size() : seen_;
  }

  std::string node(const std::string &tty) { return fake_->root() + "/dev/" + tty; }

  std::vector<nlohmann::json> ledgerLines(void)
  {
    std::vector<nlohmann::json> lines;
    std::istringstream          in(downReadFile(ledger_));
    for (std::string text; std::getline(in, text);)
    {
      lines.push_back(nlohmann::json::parse(text, nullptr, false));
    }
    return lines;
  }

  std::string          name_;
  FakeRoot            *fake_ = nullptr;
  std::string          image_, bytes_, dir_, ledger_;
  std::deque<devsim_t> sims_;
  proc_t               tool_;
  size_t               seen_ = 0;
};

TEST_F(WatchRun, EachArrivalIsFlashedOnceUntilTheCount)
{
  start({"--boards", "usb-port:1-1,usb-port:1-2", "--count", "3"});

  int a = plug("ttyACM0", "1-1", "S1");
  expectErr("usb-port:1-1: board in: /dev/ttyACM0 (2e8a:000a, serial S1, at 1-1:1.0)\n");
  expectErr(node("ttyACM0") + ": ok, ");
  int b = plug("ttyACM1", "1-2", "S2");
  expectErr("usb-port:1-2: board in: /dev/ttyACM1 (2e8a:000a, serial S2, at 1-2:1.0)\n");
  expectErr(node("ttyACM1") + ": ok, ");

  // Left in its slot: not flashed again, however long it stays.
  usleep(1500 * 1000);
  EXPECT_EQ(tool_.err.find("board in", seen_), std::string::npos) << tool_.err;
  // Pulled and plugged back: the board just flashed, by its serial number.
  fakeUnplug(fake_, "ttyACM1");
  expectErr("usb-port:1-2: board removed (/dev/ttyACM1 (2e8a:000a, serial S2, at 1-2:1.0))\n");
  fakeUsbPort(fake_, "ttyACM1", "1-2", "1.0", "2e8a", "000a", "S2");
  fakeNodeTo(fake_, "ttyACM1", sims_[(size_t)b].endpoint);
  expectErr("usb-port:1-2: /dev/ttyACM1 (2e8a:000a, serial S2, at 1-2:1.0) has the serial number of the board "
            "flashed last in this slot: not flashed again\n");

  // The next board in the first slot, on the same port name.
  fakeUnplug(fake_, "ttyACM0");
  expectErr("usb-port:1-1: board removed");
  int c = plug("ttyACM0", "1-1", "S3");
  expectErr("usb-port:1-1: board in: /dev/ttyACM0 (2e8a:000a, serial S3, at 1-1:1.0)\n");

  // The third board was the count: the session ends by itself.
  proc_result_t r = procWait(&tool_, WATCH_STEP_MS);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, node("ttyACM0") + "\tok\t-\t0x0000\t" + r.out.substr(r.out.find("0x0000\t") + 7, 3) +
                     "\tusb-port:1-1\tS1\n" + r.out.substr(r.out.find('\n') + 1))
    << "the first line is the first board";
  std::vector<std::string> want = {"\tusb-port:1-1\tS1\n", "\tusb-port:1-2\tS2\n", "\tusb-port:1-1\tS3\n"};
  size_t                   at   = 0;
  for (const std::string &w : want)
  {
    at = r.out.find(w, at);
    EXPECT_NE(at, std::string::npos) << w << " in order in:\n"
                                     << r.out;
  }
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  for (int i : {a, b, c})
  {
    std::string err = devsimStop(&sims_[(size_t)i]);
    EXPECT_EQ(devsimCount(err, "cmd 0x000D"), 1) << "board " << i << " began one download: " << err;
  }
  std::vector<nlohmann::json> lines = ledgerLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["usb"]["serial"], "S1");
  EXPECT_EQ(lines[1]["usb"]["serial"], "S2");
  EXPECT_EQ(lines[2]["usb"]["serial"], "S3");
  EXPECT_EQ(lines[2]["slot"], "usb-port:1-1");
  EXPECT_EQ(lines[2]["result"], "ok");
}

// A slot of a kind (usb:VID:PID) takes one board of that kind at a time:
// the second waits, and is taken once the first is pulled.
TEST_F(WatchRun, AKindSlotTakesItsBoardsOneAtATime)
{
  start({"--boards", "usb:2e8a:000a", "--count", "2"});
  plug("ttyACM0", "1-1", "K1");
  plug("ttyACM1", "1-2", "K2");
  expectErr("usb:2e8a:000a: board in: ");
  expectErr(": ok, ");
  std::string first = tool_.err.find("serial K1") < tool_.err.find("serial K2") ? "ttyACM0" : "ttyACM1";
  EXPECT_FALSE(procWaitForErr(&tool_, "board in", 1000, seen_)) << "two boards in one slot:\n"
                                                                << tool_.err;
  fakeUnplug(fake_, first);
  expectErr("usb:2e8a:000a: board removed");
  expectErr("usb:2e8a:000a: board in: /dev/" + std::string(first == "ttyACM0" ? "ttyACM1" : "ttyACM0"));
  proc_result_t r = procWait(&tool_, WATCH_STEP_MS);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_NE(r.out.find("\tusb:2e8a:000a\tK1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\tusb:2e8a:000a\tK2\n"), std::string::npos) << r.out;
}

// A slot named by the port's stable link, which exists only once the board
// is in: the link is followed when the list is read, not when the slot is.
TEST_F(WatchRun, APathSlotTakesItsBoardOnceItsLinkAppears)
{
  std::string link = fake_->root() + "/dev/serial/by-id/usb-zorv-ovik_test-board_B1-if00";
  start({"--boards", link, "--count", "1"});
  EXPECT_FALSE(procWaitForErr(&tool_, "board in", 1000)) << tool_.err;
  plug("ttyACM3", "1-4", "B1");
  fake_->link("dev/serial/by-id/usb-zorv-ovik_test-board_B1-if00", "../../ttyACM3");
  proc_result_t r = procWait(&tool_, WATCH_STEP_MS);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(link + ": board in: /dev/ttyACM3 (2e8a:000a, serial B1, at 1-4:1.0)\n"), std::string::npos)
    << r.err;
  EXPECT_EQ(r.out.find(node("ttyACM3") + "\tok\t-\t0x0000\t"), 0u) << r.out;
}

// With --json the session is told as events, each valid under the schema:
// every change of a slot's state (waiting, running, its outcome with its
// code and hint, a board kept unflashed), each board's own events named by
// its port, and boards.json as the result's record.
TEST_F(WatchRun, WithJsonEachSlotsStateIsAnEvent)
{
  start({"--json", "--boards", "usb-port:1-1,usb-port:1-2", "--count", "2"});
  plug("ttyACM0", "1-1", "J1");
  expectErr(node("ttyACM0") + ": ok, ");
  fakeUnplug(fake_, "ttyACM0");
  expectErr("usb-port:1-1: board removed");
  fakeUsbPort(fake_, "ttyACM0", "1-1", "1.0", "2e8a", "000a", "J1");
  fakeNodeTo(fake_, "ttyACM0", sims_[0].endpoint);
  expectErr("not flashed again\n");
  // A board that never answers.
  plug("ttyACM1", "1-2", "J2", {"--drop-every", "1:0x00"});
  proc_result_t r = procWait(&tool_, WATCH_STEP_MS * 2);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.err;

  json_events_t events = jsonEvents(r.out);
  EXPECT_EQ(events.faults, "") << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), (long)events.events.size()) << "no summary line";
  ASSERT_FALSE(events.events.empty());
  EXPECT_EQ(events.events.front()["job"], "watch");

  std::string                                     hint = "no answer: check that the board sits in its slot, -b (19200 when "
                                                         "not given) and that the board is in its bootloader";
  std::map<std::string, std::vector<std::string>> states;
  for (const nlohmann::json &e : jsonEventsOf(events, "slot"))
  {
    std::string state = e["state"];
    states[e["slot"]].push_back(state);
    if (state == "waiting")
    {
      continue;
    }
    bool is_first = e["slot"] == "usb-port:1-1";
    EXPECT_EQ(e["board"], node(is_first ? "ttyACM0" : "ttyACM1")) << e.dump();
    EXPECT_EQ(e["run"], is_first ? 1 : 2) << e.dump();
    EXPECT_EQ(e["usb"], nlohmann::json({{"vid_pid", "2e8a:000a"},
                                        {"serial", is_first ? "J1" : "J2"},
                                        {"location", is_first ? "1-1:1.0" : "1-2:1.0"}}));
    if (state == "fail")
    {
      EXPECT_EQ(e["step"], "read_info") << e.dump();
      EXPECT_EQ(e["err"], 0x22);
      EXPECT_EQ(e["err_name"], "ERR_CMD_RX_TIMEOUT");
      EXPECT_EQ(e["hint"], hint);
    }
  }
  EXPECT_EQ(states["usb-port:1-1"], std::vector<std::string>({"waiting", "running", "ok", "waiting", "kept"}));
  EXPECT_EQ(states["usb-port:1-2"], std::vector<std::string>({"waiting", "running", "fail"}));

  // Each board's run, named by its port: its start first, its result last,
  // which names the image by its SHA-256.
  for (const char *tty : {"ttyACM0", "ttyACM1"})
  {
    std::vector<nlohmann::json> own;
    for (const nlohmann::json &e : events.events)
    {
      if (e.value("board", "") == node(tty) && e["event"] != "slot")
      {
        own.push_back(e);
      }
    }
    ASSERT_GE(own.size(), 2u) << tty;
    EXPECT_EQ(own.front()["event"], "start") << tty;
    EXPECT_EQ(own.back()["event"], "result") << tty;
    EXPECT_EQ(own.back()["record"]["image"]["sha256"], apSha256Hex(bytes_.data(), bytes_.size())) << tty;
  }
  nlohmann::json result = jsonResult(events);
  EXPECT_EQ(result["status"], 1);
  EXPECT_FALSE(result.contains("board"));
  // As a run of --boards: the session's own result names no board's code;
  // its standard error tells each code once, with the hint of a slot.
  EXPECT_EQ(result["err"], 0);
  EXPECT_TRUE(result["hint"].is_null());
  EXPECT_NE(r.err.find("0x0022 ERR_CMD_RX_TIMEOUT: " + hint + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(result["record"]["watch"], true);
  EXPECT_EQ(result["record"]["boards"].size(), 2u);
  EXPECT_EQ(result["record"], nlohmann::json::parse(downReadFile(dir_ + "/boards.json"), nullptr, false));
}

TEST_F(WatchRun, CtrlCEndsTheSessionAndCutsOnlyARunUnderWay)
{
  // Idle: the normal end of a session; nothing was flashed, nothing failed.
  start({"--boards", "usb-port:1-1"});
  procSignal(&tool_, SIGINT);
  proc_result_t idle = procWait(&tool_, WATCH_STEP_MS);
  EXPECT_EQ(idle.status, 0) << idle.err;
  EXPECT_EQ(idle.out, "");

  // Mid-flash: that board is interrupted, the summary whole, status 130.
  tool_            = proc_t();
  seen_            = 0;
  std::string done = dir_;
  dir_ += "-2";
  start({"--boards", "usb-port:1-1,usb-port:1-2"});
  plug("ttyACM0", "1-1", "T1");
  expectErr(node("ttyACM0") + ": ok, ");
  plug("ttyACM1", "1-2", "T2", {"--delay-ms", "800:0x08"});
  expectErr("usb-port:1-2: board in");
  usleep(1500 * 1000);  // in its write loop: 800 ms a block
  procSignal(&tool_, SIGINT);
  proc_result_t r = procWait(&tool_, WATCH_STEP_MS);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.out.find(node("ttyACM0") + "\tok\t-\t0x0000\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(node("ttyACM1") + "\tinterrupted\twrite\t0x0000\t"), std::string::npos) << r.out;
  std::vector<nlohmann::json> lines = ledgerLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["result"], "interrupted");
  EXPECT_EQ(lines[1]["step"], "write");
  nlohmann::json doc = nlohmann::json::parse(downReadFile(dir_ + "/boards.json"), nullptr, false);
  EXPECT_EQ(doc["status"], 130);
  EXPECT_EQ(doc["boards"].size(), 2u);
}

}  // namespace
