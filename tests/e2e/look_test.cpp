// Looking at a board through the real tool and the simulator, over a
// pseudo-terminal and UDP: --info, --read (and --read-raw), --compare, and a
// download's --read-back and --skip-same. Each of the simulator's read
// faults (a byte that changes once written, a misplaced or short answer, a
// board without a tag) makes the job fail with status 1 and names the
// address, never pass.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devsim.h"
#include "download_e2e.h"
#include "proc.h"

namespace {

#define LOOK_RUN_TIMEOUT_MS 30000

// The firmware area of a board flashed with image: the tag record at 0,
// erased bytes up to 1024, the image from there.
std::string flashArea(const std::string &image)
{
  std::string area(1024, '\xFF');
  uint32_t    fields[5] = {0x54414720, 1024, (uint32_t)image.size(), imageCrc(image), 0};

  for (int i = 0; i < 5; i++)
  {
    for (int b = 0; b < 4; b++)
    {
      area[i * 4 + b] = (char)(fields[i] >> (8 * b));
    }
  }
  return area + image;
}

std::string testName(void)
{
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char &ch : name)
  {
    ch = ch == '/' ? '_' : ch;
  }
  return name;
}

// A simulated board that outlives several runs of the tool; its area is
// written to flash_out when it stops.
struct board_t
{
  devsim_t      sim;
  devsim_link_t link = DEVSIM_PTY;
  std::string   flash_out;
  std::string   sim_err;
};

// The simulator's -v log waits in a pipe until it stops: quiet (no -v) for
// runs of many thousands of requests.
bool boardStart(board_t *p_board, devsim_link_t link, const std::vector<std::string> &args = {},
                const std::string &area = "", bool is_quiet = false)
{
  static int               count = 0;
  std::string              tag   = testName() + "-" + std::to_string(count++);
  std::vector<std::string> argv  = {"--flash-out"};

  p_board->link      = link;
  p_board->flash_out = tempDir() + "/flash-" + tag + ".bin";
  argv.push_back(p_board->flash_out);
  if (!is_quiet)
  {
    argv.push_back("-v");
  }
  std::vector<std::string> ver = downSimVersionArgs();
  argv.insert(argv.end(), ver.begin(), ver.end());
  if (!area.empty())
  {
    argv.insert(argv.end(), {"--flash-in", writeTempFile("area-" + tag + ".bin", area)});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return devsimStart(&p_board->sim, link, argv);
}

void boardStop(board_t *p_board)
{
  p_board->sim_err = devsimStop(&p_board->sim);
}

std::vector<std::string> toolArgv(const board_t &board, const std::vector<std::string> &args)
{
  std::vector<std::string> argv = {loaderPath()};

  if (board.link == DEVSIM_UDP)
  {
    argv.insert(argv.end(), {"-m", "udp"});
  }
  argv.insert(argv.end(), {"-p", board.sim.endpoint});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

proc_result_t toolRun(const board_t &board, const std::vector<std::string> &args)
{
  proc_opts_t opts;

  opts.stdin_null = true;
  return procRun(toolArgv(board, args), LOOK_RUN_TIMEOUT_MS, opts);
}

// An image with its version record, several read requests long on either link.
std::string testImage(uint32_t seed = 7, size_t length = 9000)
{
  image_spec_t spec;
  spec.length = length;
  spec.seed   = seed;
  return imageMake(spec);
}

bool fileExists(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Files of a folder whose names begin with prefix (a temporary file left behind).
int filesStartingWith(const std::string &dir, const std::string &prefix)
{
  int  n     = 0;
  DIR *p_dir = opendir(dir.c_str());

  for (struct dirent *p_ent; p_dir != nullptr && (p_ent = readdir(p_dir)) != nullptr;)
  {
    n += std::string(p_ent->d_name).rfind(prefix, 0) == 0 ? 1 : 0;
  }
  if (p_dir != nullptr)
  {
    closedir(p_dir);
  }
  return n;
}

// Where a misplaced answer to the read of block index (of an image flashed
// as flashArea puts it) first shows: the answer holds the range next to it.
uint32_t misplacedAddr(const std::string &image, size_t index, devsim_link_t link)
{
  std::string area  = flashArea(image) + std::string(8192, '\xFF');
  size_t      block = link == DEVSIM_PTY ? 2048 : 2038;
  size_t      start = 1024 + index * block;
  size_t      len   = std::min(block, image.size() - index * block);

  for (size_t i = 0; i < len; i++)
  {
    if (area[start + i] != area[start + len + i])
    {
      return (uint32_t)(start + i);
    }
  }
  return 0;
}

nlohmann::json readJson(const std::string &path)
{
  std::ifstream  in(path);
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  return doc.is_discarded() ? nlohmann::json() : doc;
}

const char *linkName(devsim_link_t link)
{
  return link == DEVSIM_PTY ? "Pty" : "Udp";
}

class LookLink : public ::testing::TestWithParam<devsim_link_t>
{
};

// --info: one line, the fields of a --scan line, and nothing written. The
// firmware's columns come from the record of the image the board holds.
TEST_P(LookLink, InfoPrintsOneLine)
{
  board_t flashed, empty, firm_mode;
  ASSERT_TRUE(boardStart(&flashed, GetParam(), {}, flashArea(testImage())));
  ASSERT_TRUE(boardStart(&empty, GetParam()));
  ASSERT_TRUE(boardStart(&firm_mode, GetParam(), {"--mode", "1"}));

  proc_result_t a = toolRun(flashed, {"--info", "--report", tempDir() + "/info-" + testName() + ".json"});
  proc_result_t b = toolRun(empty, {"--info"});
  proc_result_t c = toolRun(firm_mode, {"--info"});
  boardStop(&flashed);
  boardStop(&empty);
  boardStop(&firm_mode);

  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, flashed.sim.endpoint + "\tbootloader\tsim-boot\tB2.1\ttest-firmware\tV231213R1\n");
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, empty.sim.endpoint + "\tbootloader\tsim-boot\tB2.1\tsim-firm\tF1.7\n");
  EXPECT_EQ(c.out, firm_mode.sim.endpoint + "\tfirmware\tsim-boot\tB2.1\tsim-firm\tF1.7\n");
  EXPECT_EQ(downSimCount(flashed.sim_err, "cmd 0x0000"), 1);
  EXPECT_EQ(downSimCount(flashed.sim_err, "cmd 0x0001"), 1);
  EXPECT_EQ(downSimCount(flashed.sim_err, "cmd 0x0006"), 1);
  EXPECT_EQ(downSimCount(flashed.sim_err, "requests"), 3) << "nothing but the three reads";
  nlohmann::json report = readJson(tempDir() + "/info-" + testName() + ".json");
  EXPECT_EQ(report["job"], "info") << report;
  EXPECT_EQ(report["device"]["firm_name"], "test-firmware") << report;
  EXPECT_EQ(report["status"], 0);
}

// A board that does not answer: nothing on standard output, status 1, the
// code explained.
TEST_P(LookLink, InfoOfASilentBoardFails)
{
  board_t silent;
  ASSERT_TRUE(boardStart(&silent, GetParam(), {"--drop-every", "1"}));
  proc_result_t r = toolRun(silent, {"--info"});
  boardStop(&silent);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("read info: Fail, 0x0022\n0x0022 ERR_CMD_RX_TIMEOUT"), std::string::npos) << r.err;
}

// --read saves exactly the image; a download of the saved file gives another
// board the same flashed area.
TEST_P(LookLink, ReadSavesWhatAFlashReproduces)
{
  std::string image = testImage();
  std::string saved = tempDir() + "/read-" + testName() + ".bin";
  board_t     src;
  ASSERT_TRUE(boardStart(&src, GetParam(), {}, flashArea(image)));
  std::string   report = tempDir() + "/read-report-" + testName() + ".json";
  proc_result_t r      = toolRun(src, {"--read", saved, "--report", report});
  boardStop(&src);

  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(downReadFile(saved), image);
  nlohmann::json           doc = readJson(report);
  std::vector<std::string> steps;
  for (const nlohmann::json &step : doc["steps"])
  {
    steps.push_back(step["name"].get<std::string>() + " " + step["outcome"].get<std::string>());
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"read_info ok", "read_tag ok", "read ok", "check ok", "save ok"}));
  EXPECT_EQ(doc["file"]["saved"], true) << doc;
  EXPECT_EQ(doc["bytes_read"], image.size()) << doc;
  EXPECT_NE(r.out.find("## Read Tag \n##\ntag  addr  : 0x400\ntag  size  : 9000 Bytes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("read check : OK, CRC-16 0x"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("file save  : OK, " + saved + "\n\n[ Read End.. ]\n\nexit\n"), std::string::npos) << r.out;
  EXPECT_EQ(downSimCount(src.sim_err, "cmd 0x0007") + downSimCount(src.sim_err, "cmd 0x0008"), 0)
    << "nothing erased or written";
  EXPECT_EQ(filesStartingWith(tempDir(), "read-" + testName() + ".bin.tmp"), 0);

  down_run_t run;
  run.expect.file  = saved;
  run.expect.image = image;
  ASSERT_TRUE(downRunFile(&run, GetParam(), {}, false));
  EXPECT_EQ(run.tool.status, 0) << run.tool.out;
  std::string a = downReadFile(src.flash_out), b = downReadFile(run.flash);
  ASSERT_GE(a.size(), 1024 + image.size());
  EXPECT_EQ(a.substr(0, 1024 + image.size()), b.substr(0, 1024 + image.size()));
}

// --compare: the same image passes; another image, or another tag, fails
// with the first differing address and the count.
TEST_P(LookLink, CompareTellsSameFromDifferent)
{
  std::string image = testImage();
  std::string other = image;
  other[0x1234 - 1024] ^= 0x40;
  other[0x1300 - 1024] ^= 0x01;
  std::string same_file  = writeTempFile("same-" + testName() + ".bin", image);
  std::string other_file = writeTempFile("other-" + testName() + ".bin", other);
  board_t     board;
  ASSERT_TRUE(boardStart(&board, GetParam(), {}, flashArea(image)));
  proc_result_t same = toolRun(board, {"--compare", same_file});
  proc_result_t diff = toolRun(board, {"--compare", other_file});
  boardStop(&board);

  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_NE(same.out.find("compare    : identical\ntag        : matches\n"), std::string::npos) << same.out;
  EXPECT_EQ(diff.status, 1);
  EXPECT_NE(diff.out.find("compare    : 2 bytes differ, first at 0x00001234\ntag        : does not match\n"),
            std::string::npos)
    << diff.out;
  EXPECT_NE(diff.err.find("the board's tag names another image"), std::string::npos) << diff.err;
  EXPECT_EQ(downSimCount(board.sim_err, "cmd 0x0007") + downSimCount(board.sim_err, "cmd 0x0008"), 0);
}

// --read-back reads the image and tag back before verify; --skip-same leaves
// a board that holds the image alone and flashes one that holds another.
TEST_P(LookLink, ReadBackAndSkipSame)
{
  std::string image = testImage();
  std::string file  = writeTempFile("fw-" + testName() + ".bin", image);
  board_t     fresh, holds, other;
  ASSERT_TRUE(boardStart(&fresh, GetParam()));
  ASSERT_TRUE(boardStart(&holds, GetParam(), {}, flashArea(image)));
  ASSERT_TRUE(boardStart(&other, GetParam(), {}, flashArea(testImage(8))));

  proc_result_t back = toolRun(fresh, {"-f", file, "--read-back"});
  proc_result_t skip = toolRun(holds, {"-f", file, "--skip-same"});
  proc_result_t full = toolRun(other, {"-f", file, "--skip-same"});
  boardStop(&fresh);
  boardStop(&holds);
  boardStop(&other);

  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_NE(back.out.find("tag  write : OK\n"), std::string::npos) << back.out;
  EXPECT_NE(back.out.find("read back  : OK\ntag  verify: OK"), std::string::npos) << back.out;
  EXPECT_EQ(downCheckFlash(fresh.flash_out, image), "");

  EXPECT_EQ(skip.status, 0) << skip.out << skip.err;
  EXPECT_NE(skip.out.find("firm read  : OK, "), std::string::npos) << skip.out;
  EXPECT_NE(downMaskTimes(skip.out)
              .find("firm same  : the board holds this image byte for byte: nothing erased or written, read in # ms\n"
                    "firm jump  : OK, "),
            std::string::npos)
    << skip.out;
  EXPECT_NE(skip.out.find("\n[ Download End.. ]\n\nexit\n"), std::string::npos) << skip.out;
  EXPECT_EQ(skip.out.find("[ Wait, Reset Booting.. ]"), std::string::npos) << "nothing to reboot for";
  for (const char *cmd : {"cmd 0x000D", "cmd 0x0007", "cmd 0x0008", "cmd 0x000B"})
  {
    EXPECT_EQ(downSimCount(holds.sim_err, cmd), 0) << cmd;
  }
  EXPECT_EQ(downSimCount(holds.sim_err, "cmd 0x000C"), 1) << "told to start its firmware";

  EXPECT_EQ(full.status, 0) << full.out << full.err;
  EXPECT_NE(full.out.find("firm same  : no: the board holds another image\n"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("firm update: OK"), std::string::npos) << full.out;
  EXPECT_EQ(downCheckFlash(other.flash_out, image), "");
}

// --skip-same never skips on a CRC-16 alone: a board that holds another
// image of the same size and CRC-16 (one same-size build in 65,536) has its
// bytes read, found different and is flashed; with --read-back what is
// written is read back.
TEST_P(LookLink, SkipSameReadsTheBytesBeforeItSkips)
{
  std::string image = testImage();
  std::string other = imageSameCrc(image, 3000);
  std::string file  = writeTempFile("fw-" + testName() + ".bin", image);
  ASSERT_EQ(imageCrc(other), imageCrc(image));
  ASSERT_NE(other, image);
  board_t plain, back;
  ASSERT_TRUE(boardStart(&plain, GetParam(), {}, flashArea(other)));
  ASSERT_TRUE(boardStart(&back, GetParam(), {}, flashArea(other)));
  std::string   report = tempDir() + "/same-crc-" + testName() + ".json";
  proc_result_t r      = toolRun(plain, {"-f", file, "--skip-same", "--report", report});
  proc_result_t rb     = toolRun(back, {"-f", file, "--skip-same", "--read-back"});
  boardStop(&plain);
  boardStop(&back);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("firm same  : no: the bytes read differ from the image in 3 bytes, first at 0x00000FB8\n"),
            std::string::npos)
    << r.out;
  EXPECT_EQ(r.out.find("firm same  : the board holds this image"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("firm update: OK"), std::string::npos) << r.out;
  EXPECT_EQ(downCheckFlash(plain.flash_out, image), "");
  EXPECT_EQ(downSimCount(plain.sim_err, "cmd 0x0008"), (long)(image.size() + 255) / 256 * (GetParam() == DEVSIM_PTY) + (long)(image.size() + 1023) / 1024 * (GetParam() == DEVSIM_UDP) + 1)
    << "the image's blocks and the tag";
  nlohmann::json doc = readJson(report);
  EXPECT_EQ(doc["same_image"], false) << doc;
  std::vector<std::string> steps;
  for (const nlohmann::json &step : doc["steps"])
  {
    steps.push_back(step["name"].get<std::string>() + " " + step["outcome"].get<std::string>());
  }
  EXPECT_EQ(steps[1], "read_tag ok") << doc;
  EXPECT_EQ(steps[2], "read fail") << doc;

  EXPECT_EQ(rb.status, 0) << rb.out << rb.err;
  EXPECT_NE(rb.out.find("firm same  : no: the bytes read differ"), std::string::npos) << rb.out;
  EXPECT_NE(rb.out.find("read back  : OK\ntag  verify: OK"), std::string::npos) << rb.out;
  EXPECT_EQ(downCheckFlash(back.flash_out, image), "");
}

INSTANTIATE_TEST_SUITE_P(Link, LookLink, ::testing::Values(DEVSIM_PTY, DEVSIM_UDP),
                         [](const ::testing::TestParamInfo<devsim_link_t> &info) { return linkName(info.param); });

// Each fault of the read paths makes the job fail (status 1) and names the
// address; a saved file is never written from bytes that did not check out.
struct fault_case_t
{
  const char              *name;
  std::vector<std::string> sim_args;
  bool                     flashed;         // the board holds the image from the start
  std::vector<std::string> tool_args;       // FILE stands for the image, OUT for the file to save
  std::string              expect_out;      // the lines that name what failed (ADDR: where a misplaced answer shows)
  std::string              failed_step;     // the step the run report shows failed ("": none, a compare)
  int                      misplaced = -1;  // the block whose answer was misplaced
};

std::vector<fault_case_t> faultCases(void)
{
  // clang-format off
  return {
    // The verify sees the byte whole: only reading back shows the change.
    {"FlipCaughtByReadBack", {"--flip-byte", "0x1500"}, false, {"-f", "FILE", "--read-back"},
     "read back  : Fail \n           addr : 0x1500\n", "read_back"},
    // The tag is the first read, then the image's blocks.
    {"MisplacedAnswerFailsCompare", {"--misplace-read", "3"}, true, {"--compare", "FILE"},
     "first at 0x0000ADDR\ntag        : matches\n", "", 1},
    {"MisplacedAnswerFailsRead", {"--misplace-read", "3"}, true, {"--read", "OUT"}, "read check : Fail, CRC-16 0x",
     "check"},
    // A read-back reads the image first, then the tag.
    {"MisplacedAnswerFailsReadBack", {"--misplace-read", "2"}, false, {"-f", "FILE", "--read-back"},
     "read back  : Fail \n           addr : 0xADDR\n", "read_back", 1},
    {"ShortAnswerFailsRead", {"--short-answer", "0x09@2"}, true, {"--read", "OUT"},
     "firm read  : Fail \n           err  : 0x0023\n           addr : 0x0400\n", "read"},
    {"NoTagFailsRead", {"--no-tag"}, true, {"--read", "OUT"}, "tag        : none (0xFFFFFFFF at 0)\n", "read_tag"},
  };
  // clang-format on
}

void PrintTo(const fault_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class LookFault : public ::testing::TestWithParam<std::tuple<fault_case_t, devsim_link_t>>
{
};

TEST_P(LookFault, FailsAndNamesTheAddress)
{
  const fault_case_t      &c      = std::get<0>(GetParam());
  devsim_link_t            link   = std::get<1>(GetParam());
  std::string              image  = testImage();
  std::string              file   = writeTempFile("fw-" + testName() + ".bin", image);
  std::string              out    = tempDir() + "/out-" + testName() + ".bin";
  std::string              report = tempDir() + "/report-" + testName() + ".json";
  std::vector<std::string> args   = {"--report", report};
  board_t                  board;

  for (const std::string &arg : c.tool_args)
  {
    args.push_back(arg == "FILE" ? file : (arg == "OUT" ? out : arg));
  }
  std::string expect = c.expect_out;
  if (c.misplaced >= 0)
  {
    char addr[16];
    snprintf(addr, sizeof(addr), "%04X", (unsigned)misplacedAddr(image, (size_t)c.misplaced, link));
    expect.replace(expect.find("ADDR"), 4, addr);
  }
  ASSERT_TRUE(boardStart(&board, link, c.sim_args, c.flashed ? flashArea(image) : ""));
  proc_result_t r = toolRun(board, args);
  boardStop(&board);

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(expect), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fileExists(out)) << "a file saved from bytes that did not check out";
  EXPECT_EQ(filesStartingWith(tempDir(), "out-" + testName() + ".bin"), 0);
  nlohmann::json doc = readJson(report);
  EXPECT_EQ(doc["status"], 1) << doc;
  std::string outcome = "absent";
  for (const nlohmann::json &step : doc["steps"])
  {
    if (step["name"] == c.failed_step)
    {
      outcome = step["outcome"].get<std::string>();
    }
  }
  if (!c.failed_step.empty())
  {
    EXPECT_EQ(outcome, "fail") << c.failed_step << " in " << doc;
  }
  if (c.failed_step.empty())
  {
    EXPECT_EQ(doc["compare"]["identical"], false) << doc;
    EXPECT_EQ(doc["compare"]["first_diff"], misplacedAddr(image, (size_t)c.misplaced, link)) << doc;
  }
  if (doc.contains("file"))
  {
    EXPECT_EQ(doc["file"]["saved"], false) << doc;
  }
  // A download whose read-back failed never asks the board to take the image.
  EXPECT_EQ(downSimCount(board.sim_err, "cmd 0x000A"), 0);
  EXPECT_EQ(downSimCount(board.sim_err, "cmd 0x000B"), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, LookFault,
                         ::testing::Combine(::testing::ValuesIn(faultCases()),
                                            ::testing::Values(DEVSIM_PTY, DEVSIM_UDP)),
                         [](const ::testing::TestParamInfo<std::tuple<fault_case_t, devsim_link_t>> &info) {
                           return std::string(std::get<0>(info.param).name) + linkName(std::get<1>(info.param));
                         });

// A board that echoes its requests' codes answers one read after the
// read's time-out: the retry takes that late answer, its own comes after the
// next request went out and is taken for it, and so on, each read holding
// its predecessor's bytes. A padded image (one byte repeated after its
// first block) passes the tag's CRC-16 and a compare that way; the answer
// too many after the last read does not pass the link: status 1, 0x0024,
// the read marked failed, nothing saved, nothing identical. Without the
// fault, and with a lost answer a retry takes in its stride, the job passes.
struct shift_case_t
{
  const char *name;
  const char *job;    // "read" or "compare"
  const char *fault;  // "none", "late" or "lost"
};

void PrintTo(const shift_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class LookShift : public ::testing::TestWithParam<std::tuple<shift_case_t, devsim_link_t>>
{
};

TEST_P(LookShift, AnAnswerTooManyNeverPasses)
{
  const shift_case_t      &c          = std::get<0>(GetParam());
  devsim_link_t            link       = std::get<1>(GetParam());
  bool                     is_shifted = std::string(c.fault) == "late";
  // Whole read requests only: the shifted answers all have the length asked.
  size_t                   block  = link == DEVSIM_PTY ? 2048 : 2038;
  std::string              image  = testImage(7, 1100);
  std::string              out    = tempDir() + "/shift-out-" + testName() + ".bin";
  std::string              report = tempDir() + "/shift-" + testName() + ".json";
  // Past the read's time-out: 2000 ms and, on the serial line at 19200
  // baud, a whole answer's line time.
  std::string              late = link == DEVSIM_PTY ? "3600" : "2500";
  std::vector<std::string> sim  = {"--answer-delay-ms", "3"};
  std::vector<std::string> args = {"--report", report};
  board_t                  board;

  image.resize(5 * block, '\xFF');
  std::string file = writeTempFile("shift-" + testName() + ".bin", image);
  // The tag is the first read, the image's first block the second.
  if (is_shifted)
  {
    sim.insert(sim.end(), {"--delay-ms", late + ":0x09@3:1"});
  }
  else if (std::string(c.fault) == "lost")
  {
    sim.insert(sim.end(), {"--drop-answer", "1:0x09@3"});
  }
  if (std::string(c.job) == "read")
  {
    args.insert(args.end(), {"--read", out});
  }
  else
  {
    args.insert(args.end(), {"--compare", file});
  }
  ASSERT_TRUE(boardStart(&board, link, sim, flashArea(image)));
  proc_result_t r = toolRun(board, args);
  boardStop(&board);
  nlohmann::json doc = readJson(report);

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(downSimCount(board.sim_err, "cmd 0x0009"), 6 + (std::string(c.fault) == "none" ? 0 : 1)) << board.sim_err;
  if (!is_shifted)
  {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(doc["status"], 0) << doc;
    if (std::string(c.job) == "read")
    {
      EXPECT_EQ(downReadFile(out), image);
    }
    else
    {
      EXPECT_NE(r.out.find("compare    : identical\ntag        : matches\n"), std::string::npos) << r.out;
    }
    return;
  }
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("0x0024 ERR_CMD_OUT_OF_STEP: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("firm read  : Fail \n           err  : 0x0024\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("read check : OK"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("identical"), std::string::npos) << r.out;
  EXPECT_FALSE(fileExists(out)) << "saved from shifted answers";
  EXPECT_EQ(doc["status"], 1) << doc;
  std::string outcome;
  for (const nlohmann::json &step : doc["steps"])
  {
    if (step["name"] == "read")
    {
      outcome = step["outcome"].get<std::string>() + " " + std::to_string(step["err"].get<int>());
    }
  }
  EXPECT_EQ(outcome, "fail 36") << doc;
  if (doc.contains("file"))
  {
    EXPECT_EQ(doc["file"]["saved"], false) << doc;
  }
  if (doc.contains("compare") && doc["compare"].is_object())
  {
    EXPECT_NE(doc["compare"]["identical"], true) << doc;
  }
}

const shift_case_t shift_cases[] = {
  {"ReadLate", "read", "late"},
  {"CompareLate", "compare", "late"},
  {"ReadClean", "read", "none"},
  {"CompareClean", "compare", "none"},
  {"ReadLost", "read", "lost"},
  {"CompareLost", "compare", "lost"},
};

INSTANTIATE_TEST_SUITE_P(Shift, LookShift,
                         ::testing::Combine(::testing::ValuesIn(shift_cases),
                                            ::testing::Values(DEVSIM_PTY, DEVSIM_UDP)),
                         [](const ::testing::TestParamInfo<std::tuple<shift_case_t, devsim_link_t>> &info) {
                           return std::string(std::get<0>(info.param).name) + linkName(std::get<1>(info.param));
                         });

// The download's looking options under the same late read: --skip-same's
// tag read, and --read-back's second block. Neither may lead to a verify,
// an update or a jump over answers out of step.
struct shift_down_case_t
{
  const char              *name;
  std::vector<std::string> tool_args;  // FILE stands for the image
  bool                     flashed;
  const char              *at;  // the late read: 0x09@K
};

void PrintTo(const shift_down_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class LookShiftDownload : public ::testing::TestWithParam<std::tuple<shift_down_case_t, devsim_link_t>>
{
};

TEST_P(LookShiftDownload, NothingIsTakenOverAnswersOutOfStep)
{
  const shift_down_case_t &c     = std::get<0>(GetParam());
  devsim_link_t            link  = std::get<1>(GetParam());
  size_t                   block = link == DEVSIM_PTY ? 2048 : 2038;
  std::string              image = testImage(7, 1100);
  std::vector<std::string> args;
  board_t                  board;

  image.resize(5 * block, '\xFF');
  std::string file = writeTempFile("shift-down-" + testName() + ".bin", image);
  for (const std::string &arg : c.tool_args)
  {
    args.push_back(arg == "FILE" ? file : arg);
  }
  std::string late = std::string(link == DEVSIM_PTY ? "3600" : "2500") + ":0x09@" + c.at + ":1";
  ASSERT_TRUE(boardStart(&board, link, {"--answer-delay-ms", "3", "--delay-ms", late},
                         c.flashed ? flashArea(image) : ""));
  proc_result_t r = toolRun(board, args);
  boardStop(&board);

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("0x0024 ERR_CMD_OUT_OF_STEP: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("firm same  : the board holds this image"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("read back  : OK"), std::string::npos) << r.out;
  for (const char *cmd : {"cmd 0x000A", "cmd 0x000B", "cmd 0x000C"})
  {
    EXPECT_EQ(downSimCount(board.sim_err, cmd), 0) << cmd << " was asked: " << board.sim_err;
  }
  if (c.flashed)
  {
    // --skip-same reads before anything is erased: out of step, nothing is.
    EXPECT_EQ(downSimCount(board.sim_err, "cmd 0x0007"), 0) << "erased: " << board.sim_err;
  }
}

const shift_down_case_t shift_down_cases[] = {
  {"SkipSameTag", {"-f", "FILE", "--skip-same"}, true, "1"},
  // The board's bytes are read before the skip: its first block late.
  {"SkipSameBlock", {"-f", "FILE", "--skip-same"}, true, "2"},
  {"ReadBackBlock", {"-f", "FILE", "--read-back"}, false, "2"},
};

INSTANTIATE_TEST_SUITE_P(Shift, LookShiftDownload,
                         ::testing::Combine(::testing::ValuesIn(shift_down_cases),
                                            ::testing::Values(DEVSIM_PTY, DEVSIM_UDP)),
                         [](const ::testing::TestParamInfo<std::tuple<shift_down_case_t, devsim_link_t>> &info) {
                           return std::string(std::get<0>(info.param).name) + linkName(std::get<1>(info.param));
                         });

// A tag that claims more than an image of this tool may have (64 MiB) sizes
// nothing: the read fails with its own line, closing lines and report, and
// no read request or memory is spent on it (a 2 GiB claim used to be
// allocated up front: std::bad_alloc, status 134, where memory is short).
// A tag at the limit is read as far as the board answers, the memory
// growing with what came, not with what the tag claims.
struct tag_size_case_t
{
  const char *name;
  uint32_t    size;
  bool        is_refused;
};

class LookTagSize : public ::testing::TestWithParam<std::tuple<tag_size_case_t, devsim_link_t>>
{
};

// Sanitizers reserve address space and memory of their own: no limit fits.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOOK_MEMORY_MEASURED false
#else
#define LOOK_MEMORY_MEASURED true
#endif

TEST_P(LookTagSize, ReadsNoMoreThanAnImageMayHold)
{
  const tag_size_case_t   &c      = std::get<0>(GetParam());
  devsim_link_t            link   = std::get<1>(GetParam());
  std::string              out    = tempDir() + "/size-" + testName() + ".bin";
  std::string              report = tempDir() + "/size-" + testName() + ".json";
  std::string              limit  = procSystemProgram("prlimit");
  board_t                  board;
  proc_opts_t              opts;
  std::vector<std::string> argv;

  ASSERT_TRUE(boardStart(&board, link, {"--tag-size", std::to_string(c.size)}, flashArea(testImage()), true));
  argv = toolArgv(board, {"--read", out, "--report", report});
  if (LOOK_MEMORY_MEASURED && !limit.empty())
  {
    argv.insert(argv.begin(), {limit, "--as=805306368", "--"});  // 768 MiB of address space
  }
  opts.stdin_null = true;
  proc_result_t r = procRun(argv, LOOK_RUN_TIMEOUT_MS, opts);
  boardStop(&board);

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("tag  size  : " + std::to_string(c.size) + " Bytes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n[ Read End.. ]\n\nexit\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fileExists(out));
  nlohmann::json doc = readJson(report);
  EXPECT_EQ(doc["status"], 1) << doc;
  EXPECT_EQ(doc["file"]["saved"], false) << doc;
  std::string read_outcome;
  for (const nlohmann::json &step : doc["steps"])
  {
    read_outcome = step["name"] == "read" ? step["outcome"].get<std::string>() : read_outcome;
  }
  EXPECT_EQ(read_outcome, "fail") << doc;
  if (c.is_refused)
  {
    EXPECT_NE(r.err.find("the board's tag names an image of " + std::to_string(c.size) +
                         " bytes, more than the 64 MiB an image of this tool may have"),
              std::string::npos)
      << r.err;
    EXPECT_EQ(downSimCount(board.sim_err, "cmd 0x0009"), 1) << "the tag's read only";
  }
  else
  {
    // The simulated area is 1 MiB: the read stops where the board refuses.
    EXPECT_NE(r.out.find("firm read  : Fail \n           err  : 0x000D\n"), std::string::npos) << r.out;
    EXPECT_GT(downSimCount(board.sim_err, "cmd 0x0009"), 400);
  }
  if (LOOK_MEMORY_MEASURED && r.max_rss_kb > 0)
  {
    EXPECT_LT(r.max_rss_kb, 40 * 1024) << "KiB held: the claimed size was allocated";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LookTagSize,
                         ::testing::Combine(::testing::Values(tag_size_case_t{"TwoGiB", 0x7FFFFFFFu, true},
                                                              tag_size_case_t{"FourGiB", 0xFFFFFFFFu, true},
                                                              tag_size_case_t{"OverTheLimit", (64u << 20) + 1, true},
                                                              tag_size_case_t{"AtTheLimit", 64u << 20, false}),
                                            ::testing::Values(DEVSIM_PTY, DEVSIM_UDP)),
                         [](const ::testing::TestParamInfo<std::tuple<tag_size_case_t, devsim_link_t>> &info) {
                           return std::string(std::get<0>(info.param).name) + linkName(std::get<1>(info.param));
                         });

// A byte that changes after the flash passes the board's own verify: a
// compare of the flashed board finds it.
TEST(LookFlip, CompareFindsWhatVerifyMissed)
{
  std::string image = testImage();
  std::string file  = writeTempFile("fw-flip.bin", image);
  board_t     board;
  ASSERT_TRUE(boardStart(&board, DEVSIM_PTY, {"--flip-byte", "0x2000:0x80"}));
  proc_result_t flash = toolRun(board, {"-f", file});
  proc_result_t cmp   = toolRun(board, {"--compare", file});
  boardStop(&board);

  EXPECT_EQ(flash.status, 0) << "the board's verify cannot see it";
  EXPECT_EQ(cmp.status, 1);
  EXPECT_NE(cmp.out.find("compare    : 1 byte differ, first at 0x00002000\ntag        : matches\n"), std::string::npos)
    << cmp.out;
}

// A board that does not echo its requests' codes: the reads are judged by
// their bytes all the same, and --skip-same's verify and jump are asked only
// once read info shows the answers in step.
TEST(LookNoEcho, CompareAndSkipSame)
{
  std::string image = testImage();
  std::string file  = writeTempFile("fw-no-echo.bin", image);
  board_t     board;
  ASSERT_TRUE(boardStart(&board, DEVSIM_PTY, {"--answer-cmd", "0"}, flashArea(image)));
  proc_result_t cmp  = toolRun(board, {"--compare", file});
  proc_result_t skip = toolRun(board, {"-f", file, "--skip-same"});
  boardStop(&board);

  EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
  EXPECT_EQ(skip.status, 0) << skip.out << skip.err;
  EXPECT_NE(skip.out.find("firm same  : the board holds this image"), std::string::npos) << skip.out;
  EXPECT_EQ(downSimCount(board.sim_err, "cmd 0x0008"), 0);
}

// A file --read could only replace (a device, a folder) or not create stops
// the run before the board hears anything.
TEST(LookReadPath, RefusedBeforeTheLinkOpens)
{
  std::string folder = tempDir() + "/read-into-a-folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (const std::string &path : {std::string("/dev/null"), folder, tempDir() + "/no/such/folder/fw.bin"})
  {
    SCOPED_TRACE(path);
    board_t board;
    ASSERT_TRUE(boardStart(&board, DEVSIM_PTY, {}, flashArea(testImage())));
    proc_result_t r = toolRun(board, {"--read", path});
    boardStop(&board);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("--read " + path + ": ", 0), 0u) << r.err;
    EXPECT_EQ(downSimCount(board.sim_err, "requests"), 0) << "the board heard nothing";
  }
  struct stat st;
  EXPECT_TRUE(stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// A board without a tag is no image to save, but --read-raw saves a range
// as it stands, read twice.
TEST(LookReadRaw, SavesARangeWithoutATag)
{
  std::string image = testImage();
  std::string area  = flashArea(image);
  std::string out   = tempDir() + "/raw-out.bin";
  board_t     board;
  ASSERT_TRUE(boardStart(&board, DEVSIM_PTY, {"--no-tag"}, area));
  proc_result_t r = toolRun(board, {"--read", out, "--read-raw", "0x400", std::to_string(image.size())});
  boardStop(&board);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(downReadFile(out), image);
  EXPECT_NE(r.out.find("firm reread: OK, "), std::string::npos) << "a second pass" << r.out;
  EXPECT_NE(r.out.find("read check : OK, both reads agree\n"), std::string::npos) << r.out;
}

// Ctrl-C in the middle of a read: status 130 within a second, no file (nor a
// temporary one) and, for a read-back, no verify or update.
struct stop_case_t
{
  const char              *name;
  std::vector<std::string> tool_args;
  bool                     flashed;
};

class LookInterrupt : public ::testing::TestWithParam<stop_case_t>
{
};

TEST_P(LookInterrupt, StopsWithNothingHalfWritten)
{
  const stop_case_t       &c     = GetParam();
  std::string              image = testImage(7, 64 * 1024);
  std::string              file  = writeTempFile("fw-" + testName() + ".bin", image);
  std::string              out   = tempDir() + "/stop-" + testName() + ".bin";
  std::vector<std::string> args;
  board_t                  board;
  proc_t                   tool;
  proc_opts_t              opts;

  for (const std::string &arg : c.tool_args)
  {
    args.push_back(arg == "FILE" ? file : (arg == "OUT" ? out : arg));
  }
  // Read answers held 3 s: the tool waits in the read when the signal comes.
  ASSERT_TRUE(boardStart(&board, DEVSIM_PTY, {"--delay-ms", c.flashed ? "3000:0x09@3" : "3000:0x09@2"},
                         c.flashed ? flashArea(image) : ""));
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&tool, toolArgv(board, args), opts));
  ASSERT_TRUE(procWaitFor(&tool, "firm read  : ", 20000)) << tool.out << tool.err;
  procWaitFor(&tool, "\x01never\x01", 300);
  auto sent = std::chrono::steady_clock::now();
  kill(tool.pid, SIGINT);
  proc_result_t r    = procWait(&tool, 10000);
  auto          took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  boardStop(&board);

  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_LT(took.count(), 1000);
  EXPECT_NE(r.out.find("\n\nexit\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("interrupted by Ctrl-C in the read"), std::string::npos) << r.err;
  EXPECT_FALSE(fileExists(out));
  EXPECT_EQ(filesStartingWith(tempDir(), "stop-" + testName() + ".bin"), 0);
  EXPECT_EQ(downSimCount(board.sim_err, "cmd 0x000A"), 0);
  EXPECT_EQ(downSimCount(board.sim_err, "cmd 0x000B"), 0);
}

INSTANTIATE_TEST_SUITE_P(Stop, LookInterrupt,
                         ::testing::Values(stop_case_t{"Read", {"--read", "OUT"}, true},
                                           stop_case_t{"ReadBack", {"-f", "FILE", "--read-back"}, false}),
                         [](const ::testing::TestParamInfo<stop_case_t> &info) { return info.param.name; });

// SIGTERM just after the read, while the bytes are checked or saved: the
// run says what is on disk, whichever it was. A file saved whole is saved
// in the transcript ("file save  : OK"), on standard error and in the
// report; one not saved is not there and nothing says it is. (A stop here
// used to save the file whole, print "file save  : OK", and still say on
// standard error that it was not written, the report marking the save
// interrupted beside "saved": true.)
TEST_P(LookLink, ReadStoppedJustAfterTheReadSaysWhatIsOnDisk)
{
  std::string image  = testImage(11, 16u << 20);  // seconds of reading; a CRC and a save of some length
  std::string out    = tempDir() + "/late-stop-" + testName() + ".bin";
  std::string report = tempDir() + "/late-stop-" + testName() + ".json";
  board_t     board;
  proc_t      tool;
  proc_opts_t opts;

  ASSERT_TRUE(boardStart(&board, GetParam(), {"--flash-size", std::to_string(32u << 20)}, flashArea(image), true));
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&tool, toolArgv(board, {"--read", out, "--report", report}), opts));
  bool is_read = procWaitFor(&tool, "firm read  : OK, ", 60000);
  kill(tool.pid, SIGTERM);
  proc_result_t r = procWait(&tool, 20000);
  boardStop(&board);
  ASSERT_TRUE(is_read) << r.out << r.err;

  // On a machine slow to deliver it, the signal may come once the job is
  // done: then it says nothing of a stop, and the file is saved.
  bool finished = r.out.find("\n[ Read End.. ]") != std::string::npos;
  EXPECT_NE(r.out.find("\n\nexit\n"), std::string::npos) << r.out;
  if (!finished)
  {
    EXPECT_EQ(r.status, 143) << r.out << r.err;
    EXPECT_NE(r.err.find("interrupted by SIGTERM in the "), std::string::npos) << r.err;
  }
  nlohmann::json doc   = readJson(report);
  bool           saved = fileExists(out);
  EXPECT_TRUE(saved || !finished) << "a job that ended saved nothing";
  std::string save_outcome;
  for (const nlohmann::json &step : doc["steps"])
  {
    save_outcome = step["name"] == "save" ? step["outcome"].get<std::string>() : save_outcome;
  }
  EXPECT_EQ(doc["file"]["saved"], saved) << doc;
  EXPECT_EQ(r.out.find("file save  : OK, " + out + "\n") != std::string::npos, saved) << r.out;
  EXPECT_EQ(r.err.find(out + " is saved whole\n") != std::string::npos, saved && !finished) << r.err;
  EXPECT_EQ(r.err.find(out + " is not written\n") != std::string::npos, !saved) << r.err;
  EXPECT_EQ(save_outcome, saved ? "ok" : "interrupted") << doc;
  if (saved)
  {
    EXPECT_TRUE(downReadFile(out) == image) << "a saved file holds the board's image whole";
  }
  EXPECT_EQ(filesStartingWith(tempDir(), "late-stop-" + testName() + ".bin.tmp"), 0);
}

// The five options with --boards: one child per board, each with the
// option, on a serial and a UDP board at once.
TEST(LookBoards, EachOptionRunsOnEveryBoard)
{
  std::string image = testImage(), newer = testImage(9);
  std::string file  = writeTempFile("fw-boards.bin", image);
  std::string file2 = writeTempFile("fw-boards-newer.bin", newer);
  std::string base  = tempDir() + "/look-boards-";
  board_t     pty, udp;
  ASSERT_TRUE(boardStart(&pty, DEVSIM_PTY, {}, flashArea(image)));
  ASSERT_TRUE(boardStart(&udp, DEVSIM_UDP, {}, flashArea(image)));
  std::string list = pty.sim.endpoint + "," + udp.sim.endpoint;
  proc_opts_t opts;
  opts.stdin_null = true;
  auto run        = [&](const std::string &name, std::vector<std::string> args) {
    std::vector<std::string> argv = {loaderPath(), "--boards", list, "--log-dir", base + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return procRun(argv, 60000, opts);
  };
  auto summary = [&](const board_t &b) { return b.sim.endpoint + "\tok\t-\t0x0000\t"; };

  proc_result_t info = run("info", {"--info"});
  proc_result_t read = run("read", {"--read", base + "images"});
  proc_result_t cmp  = run("compare", {"--compare", file});
  proc_result_t skip = run("skip", {"-f", file, "--skip-same"});
  proc_result_t back = run("back", {"-f", file2, "--read-back"});
  boardStop(&pty);
  boardStop(&udp);

  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out, pty.sim.endpoint + "\tbootloader\tsim-boot\tB2.1\ttest-firmware\tV231213R1\n" +
                        udp.sim.endpoint + "\tbootloader\tsim-boot\tB2.1\ttest-firmware\tV231213R1\n");
  EXPECT_NE(info.err.find("2 of 2 boards answered"), std::string::npos) << info.err;
  for (const proc_result_t *p_r : {&read, &cmp, &skip, &back})
  {
    EXPECT_EQ(p_r->status, 0) << p_r->out << p_r->err;
    EXPECT_EQ(p_r->out.rfind(summary(pty), 0), 0u) << p_r->out;
    EXPECT_NE(p_r->out.find("\n" + summary(udp)), std::string::npos) << p_r->out;
  }
  std::string stem_pty = pty.sim.endpoint.substr(1);
  for (char &ch : stem_pty)
  {
    ch = isalnum((unsigned char)ch) ? ch : '_';
  }
  std::string stem_udp         = udp.sim.endpoint;
  stem_udp[stem_udp.find(':')] = '_';
  EXPECT_EQ(downReadFile(base + "images/" + stem_pty + ".bin"), image);
  EXPECT_EQ(downReadFile(base + "images/" + stem_udp + ".bin"), image);
  EXPECT_NE(readJson(base + "compare/boards.json")["job"], "download");
  EXPECT_NE(downReadFile(base + "skip/" + stem_pty + ".log").find("firm same  : the board holds this image"),
            std::string::npos);
  EXPECT_NE(downReadFile(base + "back/" + stem_udp + ".log").find("read back  : OK"), std::string::npos);
  // The skip-same run wrote nothing: the one erase of each board is the read-back run's.
  EXPECT_EQ(downSimCount(pty.sim_err, "cmd 0x0007"), 1);
  EXPECT_EQ(downSimCount(udp.sim_err, "cmd 0x0007"), 1);
  EXPECT_EQ(downCheckFlash(pty.flash_out, newer), "");
  EXPECT_EQ(downCheckFlash(udp.flash_out, newer), "");
}

}  // namespace
