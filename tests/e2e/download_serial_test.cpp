// Good downloads over a pseudo-terminal: transcript, flashed area, blocks.
#include "download_e2e.h"

namespace {

struct good_case_t
{
  const char           *name;
  image_spec_t          spec;
  std::vector<std::string> sim_args;
  bool                  firmware_mode;
  std::vector<unsigned> write_lengths;  // request data of each FW_WRITE, tag last
};

std::vector<good_case_t> goodCases(void)
{
  image_spec_t plain, exact, no_ver, big;

  exact.length  = 512;     // two full blocks: no read after the last one
  no_ver.length  = 2000;   // room for a record, but no magic: texts empty,
  no_ver.has_ver = false;  // the address shows whatever bytes are there
  big.length = 4096 + 77;

  std::vector<unsigned> big_lens(16, 8 + 256);
  big_lens.push_back(8 + 77);
  big_lens.push_back(8 + 20);

  return {
    {"Image1000", plain, {}, false, {264, 264, 264, 240, 28}},
    {"ExactMultiple", exact, {}, false, {264, 264, 28}},
    {"NoVersionRecord", no_ver, {}, false, {264, 264, 264, 264, 264, 264, 264, 216, 28}},
    {"FirmwareMode", big, {"--mode", "1"}, true, big_lens},
  };
}

void PrintTo(const good_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class DownloadSerialTest : public ::testing::TestWithParam<good_case_t>
{
};

TEST_P(DownloadSerialTest, FlashesTagAndImage)
{
  const good_case_t &c = GetParam();
  down_run_t run;

  ASSERT_TRUE(downRun(&run, DEVSIM_PTY, c.spec, c.sim_args));
  ASSERT_FALSE(run.tool.timed_out);
  EXPECT_EQ(run.tool.status, 0) << run.tool.err;
  EXPECT_EQ(downMaskTimes(run.tool.out), downGoodRun(run.expect, 256, "", c.firmware_mode));
  EXPECT_EQ(downCheckFlash(run.flash, run.expect.image), "");
  EXPECT_EQ(downWriteLengths(run.sim_err), c.write_lengths);
  EXPECT_EQ(downSimCount(run.sim_err, "cmd 0x0007"), 1);  // one erase
  EXPECT_EQ(downSimCount(run.sim_err, "cmd 0x000E"), 1);  // end after verify
  EXPECT_EQ(downSimCount(run.sim_err, "cmd 0x000B"), 1);  // update
}

INSTANTIATE_TEST_SUITE_P(Pty, DownloadSerialTest, ::testing::ValuesIn(goodCases()),
                         [](const ::testing::TestParamInfo<good_case_t> &info) { return info.param.name; });

// A device whose area holds zeros everywhere: only an erase makes it
// writable, so a good run shows the erase covered the tag block and the
// image, and bytes past them keep their zeros.
TEST(DownloadSerialErase, CoversTagBlockAndImageExactly)
{
  image_spec_t spec;
  down_run_t run;
  std::string zeros = writeTempFile("zeros.bin", std::string(4096, '\0'));

  ASSERT_TRUE(downRun(&run, DEVSIM_PTY, spec, {"--flash-size", "4096", "--flash-in", zeros}));
  ASSERT_FALSE(run.tool.timed_out);
  EXPECT_EQ(run.tool.status, 0) << run.tool.out;

  std::string flash = downReadFile(run.flash);
  ASSERT_EQ(flash.size(), 4096u);
  std::string head = flash.substr(0, 1024 + 1000);
  EXPECT_EQ(downCheckFlash(writeTempFile("head.bin", head), run.expect.image), "");
  EXPECT_EQ(flash.find_first_not_of('\0', 2024), std::string::npos) << "erased past the image";
}

}  // namespace
