// Ports named by what they are, through the real tool: a fake port list
// (ZOV_SYS_ROOT) whose nodes are the simulators' pseudo-terminals. One match
// is flashed and echoed on standard error; none or several are refused
// before anything is sent, for -p and for --boards alike.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ap_sha.h"
#include "audio_run.h"
#include "devsim.h"
#include "download_run.h"
#include "fake_sysfs.h"
#include "proc.h"

namespace {

// Runs the loader as a child process against four simulated devices and judges it by exit status,
// output text, flash contents and the JSON it writes. SetUp gives each test an image file, four
// running simulators and a fake system root whose nodes lead to them, and run() points the tool at
// that root through its environment. One index ties a board's simulator, flash file and node
// together. Counting a board's requests stops its simulator, so a test first makes the runs that
// need a board and counts afterwards.
#define SELECT_RUN_TIMEOUT_MS 60000

class SelectRun : public ::testing::Test
{
 protected:
  // A failed ASSERT returns from here early. GoogleTest then skips the test body but still calls
  // TearDown, so TearDown has to cope with simulators that were not started.
  void SetUp() override
  {
    // The test name goes into the root, image and flash names, which keeps the tests of this
    // fixture from sharing those files.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();

    fake_             = new FakeRoot("select-run-" + test);
    image_            = tempDir() + "/select-" + test + ".bin";
    std::string bytes = imageMake(imageSpecWithRecord());
    FILE       *fp    = fopen(image_.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), fp);
    fclose(fp);
    // Kept in memory so that tests can compare a flash file, a hash or a CRC with exactly what was
    // written to the image file.
    image_bytes_ = bytes;

    // Two boards with serial numbers, two adapters without, of one kind.
    const char *ttys[]    = {"ttyACM0", "ttyACM1", "ttyUSB0", "ttyUSB1"};
    // Position i in these arrays describes one port. For i = 1 that is ttyACM1 in socket 1-2 with
    // serial BBB, and with the interface 1.0 the tool prints it as "/dev/ttyACM1 (2e8a:000a,
    // serial BBB, at 1-2:1.0)". The expected texts below depend on these values and their order.
    const char *sockets[] = {"1-1", "1-2", "1-3", "1-4"};
    const char *vids[]    = {"2e8a", "2e8a", "1a86", "1a86"};
    const char *pids[]    = {"000a", "000a", "7523", "7523"};
    const char *serials[] = {"AAA", "BBB", "", ""};
    for (int i = 0; i < 4; i++)
    {
      flash_[i] = tempDir() + "/select-" + test + "-" + std::to_string(i) + ".flash";
      ASSERT_TRUE(devsimStart(&sims_[i], DEVSIM_PTY, {"--flash-out", flash_[i]}));
      fakeUsbPort(fake_, ttys[i], sockets[i], "1.0", vids[i], pids[i], serials[i]);
      fakeNodeTo(fake_, ttys[i], sims_[i].endpoint);
      // The full path under the fake root. Reports, ledgers and board lists name a port this way,
      // while the line that echoes a selector's match shows plain /dev/ttyACM1.
      nodes_[i] = fake_->root() + "/dev/" + ttys[i];
    }
  }

  void TearDown() override
  {
    for (devsim_t &sim : sims_)
    {
      // Skips an entry with no process to stop, such as one SetUp did not get to.
      if (sim.proc.pid > 0)
      {
        devsimStop(&sim);
      }
    }
    delete fake_;
  }

  proc_result_t run(const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = {loaderPath()};
    proc_opts_t              opts;

    argv.insert(argv.end(), args.begin(), args.end());
    opts.stdin_null = true;
    // The tool looks for ports under this root, so serial ports of the machine running the tests
    // cannot match a selector.
    opts.env        = {std::string("ZOV_SYS_ROOT=") + fake_->root()};
    return procRun(argv, SELECT_RUN_TIMEOUT_MS, opts);
  }

  // Requests the simulator i took, stopping it.
  long requests(int i)
  {
    // The count comes from the text devsimStop returns, so the simulator has to end first. Ask
    // once per board, after the last run that needs it.
    std::string err = devsimStop(&sims_[i]);
    long        n   = devsimCount(err, "requests");
    return n;
  }

  // Owned by the fixture: made in SetUp, deleted in TearDown after the simulators have been
  // stopped.
  FakeRoot   *fake_ = nullptr;
  devsim_t    sims_[4];
  std::string flash_[4];
  std::string nodes_[4];
  std::string image_;
  std::string image_bytes_;
};

TEST_F(SelectRun, OneMatchIsFlashedAndEchoedWithThePortItFound)
{
  std::string ledger = tempDir() + "/select-one.jsonl";
  std::string report = tempDir() + "/select-one.json";
  // The name is fixed, so a ledger left by an earlier run would break the checks for exactly one
  // line and for an all-zero prev.
  unlink(ledger.c_str());
  proc_result_t r = run({"-p", "usb:BBB", "-b", "115200", "-f", image_, "--ledger", ledger, "--report", report});

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n-p usb:BBB\n"), std::string::npos) << "the echo stays as typed:\n"
                                                             << r.out;
  EXPECT_NE(r.err.find("-p usb:BBB: " + std::string("/dev/ttyACM1 (2e8a:000a, serial BBB, at 1-2:1.0)\n")),
            std::string::npos)
    << r.err;
  EXPECT_NE(r.out.find("firm update: OK"), std::string::npos) << r.out;
  // Stops simulator 1 before its flash file is read on the next line.
  EXPECT_GT(requests(1), 0);
  EXPECT_EQ(downCheckFlash(flash_[1], image_bytes_), "");
  EXPECT_EQ(requests(0), 0) << "the other board of that kind was not touched";

  // The unit's line: its USB identity, the image by SHA-256, what the board
  // said before and what its verify proved after.
  std::string sha  = apSha256Hex(image_bytes_.data(), image_bytes_.size());
  std::string text = downReadFile(ledger);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // With exceptions off, bad JSON gives a discarded value, which the is_object check reports as a
  // failure instead of a throw.
  nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(line.is_object()) << text;
  // No line comes before this one, so prev is 64 zeros, as many digits as a SHA-256 has in hex.
  EXPECT_EQ(line["prev"], std::string(64, '0'));
  EXPECT_EQ(line["result"], "ok");
  EXPECT_EQ(line["port"], "usb:BBB");
  EXPECT_EQ(line["port_path"], nodes_[1]);
  EXPECT_EQ(line["usb"], nlohmann::json({{"vid_pid", "2e8a:000a"}, {"serial", "BBB"}, {"location", "1-2:1.0"}}));
  EXPECT_EQ(line["image"]["sha256"], sha);
  EXPECT_EQ(line["image"]["crc"], imageCrc(image_bytes_));
  EXPECT_EQ(line["device_before"]["mode"], "bootloader");
  EXPECT_EQ(line["device_after"]["by"], "verify");
  EXPECT_EQ(line["device_after"]["firm_version"], imageSpecWithRecord().version);
  // The options follow the command line: index 0 is -p, index 1 its value, still as typed and not
  // the path it led to.
  EXPECT_EQ(line["options"][1], "usb:BBB");
  EXPECT_FALSE(line["station"].get<std::string>().empty());
  nlohmann::json rep = nlohmann::json::parse(downReadFile(report), nullptr, false);
  EXPECT_EQ(rep["image"]["sha256"], sha);
  EXPECT_EQ(rep["port_path"], nodes_[1]);
}

TEST_F(SelectRun, NoneOrSeveralAreRefusedBeforeAnythingIsSent)
{
  // The three ways to miss: an unknown serial, a vendor and product pair that fits both ttyUSB0
  // and ttyUSB1, and an empty socket. Each err is searched for as a part of standard error.
  const struct
  {
    const char *p;
    const char *err;
  } cases[] = {
    {"usb:CCC", "-p usb:CCC: no serial port matches: no job runs\n"
                "  present: /dev/ttyACM0 (2e8a:000a, serial AAA, at 1-1:1.0)\n"},
    {"usb:1a86:7523", "-p usb:1a86:7523: 2 serial ports match, and one must (name it by its serial number or its "
                      "location): no job runs\n"
                      "  /dev/ttyUSB0 (1a86:7523, no serial number, at 1-3:1.0)\n"
                      "  /dev/ttyUSB1 (1a86:7523, no serial number, at 1-4:1.0)\n"},
    {"usb-port:1-5", "-p usb-port:1-5: no serial port matches: no job runs\n"},
  };
  for (const auto &c : cases)
  {
    proc_result_t r = run({"-p", c.p, "-b", "115200", "-f", image_});

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << c.p;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.p << ":\n"
                                                    << r.err;
    EXPECT_EQ(r.out.find("[ Download Begin.. ]"), std::string::npos) << r.out;
  }
  // And the one that does match is found by its socket, for adapters without serials.
  proc_result_t r = run({"-p", "usb-port:1-4", "--info"});
  EXPECT_NE(r.err.find("-p usb-port:1-4: /dev/ttyUSB1 (1a86:7523, no serial number, at 1-4:1.0)\n"),
            std::string::npos)
    << r.err;
  // Counted only now because counting stops the simulators. Zero for boards 0 to 2 covers the
  // refused runs too, and board 3 was asked only by the --info run if the selector worked.
  EXPECT_EQ(requests(0), 0);
  EXPECT_EQ(requests(1), 0);
  EXPECT_EQ(requests(2), 0);
  EXPECT_GT(requests(3), 0);
}

// -p is read once, into the record every job's link is bound from: the
// stream's own link goes to the port the selector found, a path -p gets its
// identity from the list for the report, and a job that opens no link does
// not look -p up at all.
TEST_F(SelectRun, EveryJobReadsTheRecordThePortWasReadInto)
{
  std::string wav    = tempDir() + "/select-stream.wav";
  std::string report = tempDir() + "/select-path.json";
  std::string ledger = tempDir() + "/select-path.jsonl";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // tool opens it.
  std::ofstream(wav, std::ios::binary) << audio_e2e::makeRawWav(1, 8000, 1024 + 4000);
  unlink(ledger.c_str());

  proc_result_t stream = run({"-m", "audio", "-p", "usb:BBB", "-b", "115200", "-f", wav});
  ASSERT_FALSE(stream.timed_out);
  EXPECT_EQ(stream.status, 0) << stream.out << stream.err;
  EXPECT_NE(stream.err.find("-p usb:BBB: /dev/ttyACM1 (2e8a:000a, serial BBB, at 1-2:1.0)\n"), std::string::npos)
    << stream.err;

  proc_result_t info = run({"-p", nodes_[3], "-b", "115200", "--info", "--report", report, "--ledger", ledger});
  ASSERT_FALSE(info.timed_out);
  EXPECT_EQ(info.status, 0) << info.out << info.err;
  nlohmann::json rep = nlohmann::json::parse(downReadFile(report), nullptr, false);
  // With a path given to -p there is nothing to resolve, so port and port_path are equal. The usb
  // identity must still be filled in, with a null serial for an adapter that has none.
  EXPECT_EQ(rep["port"], nodes_[3]);
  EXPECT_EQ(rep["port_path"], nodes_[3]);
  EXPECT_EQ(rep["usb"], nlohmann::json({{"vid_pid", "1a86:7523"}, {"serial", nullptr}, {"location", "1-4:1.0"}}));

  EXPECT_GT(requests(1), 0) << "the stream went to the port usb:BBB found";
  EXPECT_GT(requests(3), 0);
  EXPECT_EQ(requests(0), 0);
  EXPECT_EQ(requests(2), 0);

  // The ledger checked here is the one the --info run above wrote. The simulators are already
  // stopped, which does not matter to jobs that open no link.
  const std::vector<std::string> no_link[] = {{"--ledger-check", ledger}, {"--list-ports"}};
  for (const std::vector<std::string> &job : no_link)
  {
    // No port has this serial, so a lookup would fail and name the selector on standard error.
    std::vector<std::string> args = {"-p", "usb:ZZZ"};
    args.insert(args.end(), job.begin(), job.end());
    proc_result_t r = run(args);
    EXPECT_EQ(r.status, 0) << job[0] << ":\n"
                           << r.out << r.err;
    EXPECT_EQ(r.err.find("usb:ZZZ"), std::string::npos) << job[0] << ":\n"
                                                        << r.err;
  }
}

TEST_F(SelectRun, BoardsListFlashesWhatItsSelectorsFind)
{
  // The process id keeps the log folder apart from one left by an earlier run.
  std::string dir    = tempDir() + "/select-boards-" + std::to_string(getpid());
  std::string ledger = tempDir() + "/select-boards.jsonl";
  unlink(ledger.c_str());
  // The list mixes both kinds of selector and has a space after the comma, which must not become
  // part of the second one.
  proc_result_t r = run(
    {"-b", "115200", "-f", image_, "--boards", "usb:AAA, usb-port:1-3", "--log-dir", dir, "--ledger", ledger});

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("--boards usb:AAA: /dev/ttyACM0 (2e8a:000a, serial AAA, at 1-1:1.0)\n"), std::string::npos)
    << r.err;
  EXPECT_NE(r.out.find(nodes_[0] + "\tok\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(nodes_[2] + "\tok\t"), std::string::npos) << r.out;
  EXPECT_GT(requests(0), 0);
  EXPECT_GT(requests(2), 0);
  EXPECT_EQ(downCheckFlash(flash_[0], image_bytes_), "");
  EXPECT_EQ(downCheckFlash(flash_[2], image_bytes_), "");
  EXPECT_EQ(requests(1), 0);
  EXPECT_EQ(requests(3), 0);

  // A line per board, in the order they ended, each with the board's identity.
  std::set<std::string> boards;
  std::istringstream    in(downReadFile(ledger));
  for (std::string text; std::getline(in, text);)
  {
    nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(line.is_object()) << text;
    EXPECT_EQ(line["result"], "ok") << text;
    EXPECT_EQ(line["image"]["sha256"], apSha256Hex(image_bytes_.data(), image_bytes_.size()));
    boards.insert(line["board"].get<std::string>() + " " + line["usb"]["location"].get<std::string>());
  }
  EXPECT_EQ(boards, std::set<std::string>({nodes_[0] + " 1-1:1.0", nodes_[2] + " 1-3:1.0"}));
  // Called without run() because checking a ledger needs no port list. Both boards' lines must
  // pass the tool's own check together.
  proc_result_t k = procRun({loaderPath(), "--ledger-check", ledger}, 10000);
  EXPECT_EQ(k.status, 0) << k.out;
}

TEST_F(SelectRun, BoardsListIsRefusedWholeForOneBadSelector)
{
  // Each list starts with usb:AAA, which is good alone. Board 0 would therefore show requests if
  // the tool began flashing before it had resolved the whole list.
  const struct
  {
    std::string list;
    std::string err;
  } cases[] = {
    {"usb:AAA,usb:1a86:7523", "--boards usb:1a86:7523: 2 serial ports match"},
    {"usb:AAA,usb:ZZZ", "--boards usb:ZZZ: no serial port matches"},
    // The same board twice: by its serial number and by its node.
    {"usb:AAA," + nodes_[0], "is named twice"},
  };
  for (const auto &c : cases)
  {
    std::string   dir = tempDir() + "/select-refused-" + std::to_string(getpid());
    proc_result_t r   = run({"-b", "115200", "-f", image_, "--boards", c.list, "--log-dir", dir});

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << c.list;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.list << ":\n"
                                                    << r.err;
    // Empty output means that not even the board ahead of the bad entry got a result line.
    EXPECT_EQ(r.out, "") << c.list;
  }
  for (int i = 0; i < 4; i++)
  {
    EXPECT_EQ(requests(i), 0) << i;
  }
}

}  // namespace
