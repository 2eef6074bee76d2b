// Good downloads over a pseudo-terminal: transcript, flashed area, blocks.
#include "download_e2e.h"

namespace {

struct good_case_t
{
  const char              *name;
  image_spec_t             spec;
  std::vector<std::string> sim_args;
  bool                     firmware_mode;
  std::vector<unsigned>    write_lengths;       // request data of each FW_WRITE, tag last
  std::string              version_lines = "";  // the Read Version section, when not the usual one
};

std::vector<good_case_t> goodCases(void)
{
  image_spec_t plain, exact, no_ver, big, text;

  exact.length   = 512;    // two full blocks: no read after the last one
  no_ver.length  = 2000;   // room for a record, but no magic: texts empty,
  no_ver.has_ver = false;  // the address shows whatever bytes are there
  big.length     = 4096 + 77;

  // Texts from the image and the device that a terminal would obey: shown
  // escaped. The image's version fills its 32 bytes with no NUL.
  text.version                         = std::string("V1\x1b[31m\\") + std::string(23, '9') + "XYZ";
  text.version_shown                   = std::string("V1\\x1B[31m\\x5C") + std::string(23, '9') + "X";
  text.name                            = "fw\r\nfirm update: OK";
  text.name_shown                      = "fw\\x0D\\x0Afirm update: OK";
  std::vector<std::string> device_text = {"--boot-name", "\x1b[2J\x1b[H", "--firm-name", "\x7f\xc3\xa9",
                                          "--boot-version", "B\\2", "--firm-version", "F\t1\a"};
  std::string              shown_text  = "## Read Version \n##\n"
                                         "boot   name: \\x1B[2J\\x1B[H\n"
                                         "firm   name: \\x7F\\xC3\\xA9\n"
                                         "boot   ver : B\\x5C2\n"
                                         "firm   ver : F\\x091\\x07\n"
                                         "OK # ms\n\n";

  std::vector<unsigned> big_lens(16, 8 + 256);
  big_lens.push_back(8 + 77);
  big_lens.push_back(8 + 20);

  return {
    {"Image1000", plain, {}, false, {264, 264, 264, 240, 28}},
    {"ExactMultiple", exact, {}, false, {264, 264, 28}},
    {"NoVersionRecord", no_ver, {}, false, {264, 264, 264, 264, 264, 264, 264, 216, 28}},
    {"FirmwareMode", big, {"--mode", "1"}, true, big_lens},
    {"ControlCharactersShownEscaped", text, device_text, false, {264, 264, 264, 240, 28}, shown_text},
    // Devices that do not echo a request's code or type in their answers:
    // every answer is still the one to the request.
    {"AnswersCarryCodeZero", plain, {"--answer-cmd", "0"}, false, {264, 264, 264, 240, 28}},
    {"AnswersOfAnotherType", plain, {"--answer-type", "3"}, false, {264, 264, 264, 240, 28}},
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
  down_run_t         run;

  ASSERT_TRUE(downRun(&run, DEVSIM_PTY, c.spec, c.sim_args));
  ASSERT_FALSE(run.tool.timed_out);
  EXPECT_EQ(run.tool.status, 0) << run.tool.err;
  std::string expected = downGoodRun(run.expect, 256, "", c.firmware_mode);
  if (!c.version_lines.empty())
  {
    expected.replace(expected.find(downVersionOk()), downVersionOk().size(), c.version_lines);
  }
  EXPECT_EQ(downMaskTimes(run.tool.out), expected);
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
  down_run_t   run;
  std::string  zeros = writeTempFile("zeros.bin", std::string(4096, '\0'));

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
