// --block-size: the write loop sends the image in requests of that many
// bytes over either link (the flashed area byte for byte, the progress
// figures, the run report), and a board that takes only smaller blocks is
// named with the hint, the download failing as any failed write does.
#include <fstream>
#include <nlohmann/json.hpp>

#include "download_e2e.h"

namespace {

struct block_case_t
{
  devsim_link_t link;
  unsigned      block;
};

void PrintTo(const block_case_t &c, std::ostream *os)
{
  *os << (c.link == DEVSIM_PTY ? "Pty" : "Udp") << c.block;
}

// Request data lengths of a good download: full blocks, the rest, the tag.
std::vector<unsigned> blockLengths(size_t length, unsigned block)
{
  std::vector<unsigned> lens;

  for (size_t done = 0; done < length; done += block)
  {
    lens.push_back(8 + (unsigned)std::min<size_t>(block, length - done));
  }
  lens.push_back(8 + 20);
  return lens;
}

nlohmann::json readReport(const std::string &path)
{
  std::ifstream  in(path);
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  return doc.is_discarded() ? nlohmann::json() : doc;
}

class DownloadBlockSize : public ::testing::TestWithParam<block_case_t>
{
};

TEST_P(DownloadBlockSize, WritesTheImageInBlocksOfThatSize)
{
  const block_case_t &c = GetParam();
  image_spec_t        spec;
  down_run_t          run;
  std::string         report = tempDir() + "/report-" + downRunTag() + ".json";

  spec.length = 3 * 1024 + 77;  // no size divides it: every loop ends on a short block
  ASSERT_TRUE(downRun(&run, c.link, spec, {}, true,
                      {"--block-size", std::to_string(c.block), "--report", report}));
  ASSERT_FALSE(run.tool.timed_out);
  EXPECT_EQ(run.tool.status, 0) << run.tool.err;
  EXPECT_EQ(downMaskTimes(run.tool.out), downGoodRun(run.expect, c.block, run.udp_line));
  EXPECT_EQ(downCheckFlash(run.flash, run.expect.image), "");
  EXPECT_EQ(downWriteLengths(run.sim_err), blockLengths(spec.length, c.block));
  nlohmann::json doc = readReport(report);
  EXPECT_EQ(doc["block_size"], c.block) << doc;
  EXPECT_EQ(doc["bytes_written"], spec.length) << doc;
}

INSTANTIATE_TEST_SUITE_P(Sizes, DownloadBlockSize,
                         ::testing::Values(block_case_t{DEVSIM_PTY, 16}, block_case_t{DEVSIM_PTY, 255},
                                           block_case_t{DEVSIM_PTY, 256}, block_case_t{DEVSIM_PTY, 1000},
                                           block_case_t{DEVSIM_PTY, 1024}, block_case_t{DEVSIM_UDP, 16},
                                           block_case_t{DEVSIM_UDP, 256}),
                         [](const ::testing::TestParamInfo<block_case_t> &info) {
                           return std::string(info.param.link == DEVSIM_PTY ? "Pty" : "Udp") +
                                  std::to_string(info.param.block);
                         });

// The link's own default stands in the report when no size is given.
TEST(DownloadBlockSizeDefault, ReportNamesTheLinksSize)
{
  for (devsim_link_t link : {DEVSIM_PTY, DEVSIM_UDP})
  {
    down_run_t  run;
    std::string report = tempDir() + "/report-" + downRunTag() + (link == DEVSIM_PTY ? "-pty" : "-udp") + ".json";

    ASSERT_TRUE(downRun(&run, link, imageSpecWithRecord(), {}, false, {"--report", report}));
    EXPECT_EQ(run.tool.status, 0) << run.tool.err;
    EXPECT_EQ(readReport(report)["block_size"], link == DEVSIM_PTY ? 256 : 1024);
  }
}

// A board that takes at most 256 image bytes a request, refusing a longer
// one or losing it unanswered.
struct refuse_case_t
{
  const char *name;
  const char *max_block;
  const char *err;  // the code the write's failure line shows
};

class DownloadBlockRefused : public ::testing::TestWithParam<refuse_case_t>
{
};

TEST_P(DownloadBlockRefused, NamesTheBoardWithTheHintAndWritesNothing)
{
  const refuse_case_t &c = GetParam();
  image_spec_t         spec;
  down_run_t           run;

  spec.length = 3000;
  ASSERT_TRUE(downRun(&run, DEVSIM_PTY, spec, {"--max-block", c.max_block}, true, {"--block-size", "1024"}));
  ASSERT_FALSE(run.tool.timed_out);
  EXPECT_EQ(run.tool.status, 1);
  EXPECT_NE(run.tool.out.find(std::string("firm write Fail \n           err  : ") + c.err +
                              "\n           addr : 0x0400\n"),
            std::string::npos)
    << run.tool.out;
  std::string port = run.expect.echo[0].substr(3);  // "-p PATH"
  EXPECT_NE(run.tool.err.find(port + " took no block of 1024 bytes, the first one sent: a board that takes smaller "
                                     "blocks needs a smaller --block-size (256 is the serial link's default)\n"),
            std::string::npos)
    << run.tool.err;
  // As any failed write loop: the session is ended, nothing is verified,
  // and the erased area holds nothing of the image.
  EXPECT_EQ(downSimCount(run.sim_err, "cmd 0x000E"), 1);
  EXPECT_EQ(downSimCount(run.sim_err, "cmd 0x0009"), 0);
  std::string flash = downReadFile(run.flash);
  ASSERT_GE(flash.size(), 1024u + spec.length);
  EXPECT_EQ(flash.find_first_not_of('\xFF'), std::string::npos) << "the area holds written bytes";
}

INSTANTIATE_TEST_SUITE_P(Boards, DownloadBlockRefused,
                         ::testing::Values(refuse_case_t{"ErrorAnswer", "256", "0x000F"},
                                           refuse_case_t{"NoAnswer", "256:silent", "0x0022"}),
                         [](const ::testing::TestParamInfo<refuse_case_t> &info) { return info.param.name; });

// The same board takes the image in blocks it can hold; a first block it
// refuses for another reason, at the size every board takes, brings no hint.
TEST(DownloadBlockRefusedHint, OnlyForABlockLargerThanEveryBoardTakes)
{
  image_spec_t spec;
  down_run_t   smaller, failed;

  spec.length = 3000;
  ASSERT_TRUE(downRun(&smaller, DEVSIM_PTY, spec, {"--max-block", "256"}, true, {"--block-size", "256"}));
  EXPECT_EQ(smaller.tool.status, 0) << smaller.tool.err;
  EXPECT_EQ(downCheckFlash(smaller.flash, smaller.expect.image), "");

  ASSERT_TRUE(downRun(&failed, DEVSIM_PTY, spec, {"--fail", "0x08:0x000E"}, true, {"--block-size", "256"}));
  EXPECT_EQ(failed.tool.status, 1);
  EXPECT_NE(failed.tool.out.find("firm write Fail "), std::string::npos) << failed.tool.out;
  EXPECT_EQ(failed.tool.err.find("--block-size"), std::string::npos) << failed.tool.err;
}

// --boards gives the size to every board's process.
TEST(DownloadBlockSizeBoards, EveryBoardGetsIt)
{
  image_spec_t spec;
  spec.length       = 2000;
  std::string image = imageMake(spec);
  std::string file  = writeTempFile("fw-" + downRunTag() + ".bin", image);
  std::string logs  = tempDir() + "/logs-" + downRunTag();
  devsim_t    pty, udp;
  proc_opts_t opts;

  ASSERT_TRUE(devsimStart(&pty, DEVSIM_PTY, {"-v"}));
  ASSERT_TRUE(devsimStart(&udp, DEVSIM_UDP, {"-v"}));
  opts.stdin_null       = true;
  proc_result_t r       = procRun({loaderPath(), "--boards", pty.endpoint + "," + udp.endpoint, "-f", file, "--block-size",
                                   "512", "--log-dir", logs},
                                  DOWN_RUN_TIMEOUT_MS, opts);
  std::string   pty_err = devsimStop(&pty);
  std::string   udp_err = devsimStop(&udp);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(downWriteLengths(pty_err), blockLengths(spec.length, 512));
  EXPECT_EQ(downWriteLengths(udp_err), blockLengths(spec.length, 512));
}

}
