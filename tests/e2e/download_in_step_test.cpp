// Downloads to a board that echoes its requests' codes, whose answers come
// out of step with the requests: consecutive writes share one code, so a
// block's answer taken by the retry after its time-out leaves the retry's
// own answer one too many, and a stale OK could stand for a refused block.
// The run never verifies or updates over such a link; a retry that only
// replaces a lost answer leaves it in step, and the download passes.
#include "diag_files.h"
#include "download_e2e.h"

using nlohmann::json;

namespace {

struct in_step_case_t
{
  const char              *name;
  std::vector<std::string> sim_args;
  bool                     in_step;
};

void PrintTo(const in_step_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class DownloadInStep : public ::testing::TestWithParam<std::tuple<in_step_case_t, devsim_link_t>>
{
};

TEST_P(DownloadInStep, VerifyAndUpdateOnlyInStep)
{
  const in_step_case_t &c      = std::get<0>(GetParam());
  devsim_link_t         link   = std::get<1>(GetParam());
  std::string           report = tempDir() + "/in-step-" + downRunTag() + ".json";
  size_t                block  = link == DEVSIM_PTY ? 256 : 1024;
  image_spec_t          spec;
  down_run_t            run;
  json                  doc;
  std::string           why;

  spec.length = 2500;  // three blocks over UDP, ten over serial
  ASSERT_TRUE(downRun(&run, link, spec, c.sim_args, true, {"--report", report}));
  ASSERT_FALSE(run.tool.timed_out);
  ASSERT_TRUE(diagReadReport(report, &doc, &why)) << why;
  EXPECT_EQ(downSimCount(run.sim_err, "cmd 0x0008"), (long)(spec.length + block - 1) / (long)block + 2)
    << "every block, the one again, the tag: " << run.sim_err;
  if (c.in_step)
  {
    EXPECT_EQ(run.tool.status, 0) << run.tool.out << run.tool.err;
    EXPECT_EQ(downMaskTimes(run.tool.out), downGoodRun(run.expect, block, run.udp_line));
    EXPECT_EQ(downCheckFlash(run.flash, run.expect.image), "");
    return;
  }
  EXPECT_EQ(run.tool.status, 1) << run.tool.out;
  EXPECT_NE(run.tool.err.find("0x0024 ERR_CMD_OUT_OF_STEP: the board's answers were out of step"), std::string::npos)
    << run.tool.err;
  EXPECT_NE(run.tool.out.find("tag  write : OK\n\n[ Wait, Reset Booting.. ]\n"), std::string::npos) << run.tool.out;
  EXPECT_EQ(run.tool.out.find("Fail"), std::string::npos) << run.tool.out;
  EXPECT_EQ(downSimCount(run.sim_err, "cmd 0x000A"), 0) << "verify was asked: " << run.sim_err;
  EXPECT_EQ(downSimCount(run.sim_err, "cmd 0x000B"), 0) << "update was asked: " << run.sim_err;
  EXPECT_EQ(diagStep(doc, "verify").value("outcome", ""), "fail") << doc;
  EXPECT_EQ(diagStep(doc, "verify")["err"], 0x0024) << doc;
  EXPECT_EQ(doc["firmware_area"], "incomplete") << doc;
  EXPECT_EQ(doc["status"], 1);
}

// The second block's answer: held until just ahead of the retry's, or
// 2.5 s late (past the write's 2 s) from a board that takes 3 ms over each
// request, so that the retry's own answer comes after the next block went
// out; or lost once.
const in_step_case_t in_step_cases[] = {
  {"HeldAnswer", {"--hold-answer", "0x08@2:1"}, false},
  {"LateAnswerShiftsTheBlocks", {"--answer-delay-ms", "3", "--delay-ms", "2500:0x08@2:1"}, false},
  {"LostAnswer", {"--answer-delay-ms", "3", "--drop-answer", "1:0x08@2"}, true},
};

INSTANTIATE_TEST_SUITE_P(Echo, DownloadInStep,
                         ::testing::Combine(::testing::ValuesIn(in_step_cases),
                                            ::testing::Values(DEVSIM_PTY, DEVSIM_UDP)),
                         [](const ::testing::TestParamInfo<std::tuple<in_step_case_t, devsim_link_t>> &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == DEVSIM_PTY ? "Serial" : "Udp");
                         });

}  // namespace
