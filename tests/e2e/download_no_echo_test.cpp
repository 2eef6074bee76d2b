// Downloads to a device that does not echo its requests' type and code in
// its answers: a good run prints the same transcript as against one that
// does, with the link's checks before verify and update visible only in the
// trace; an answer too many, anywhere, ends the run out of step instead of
// letting a refused block, verify or update pass behind a stale OK.
#include <sys/stat.h>

#include "diag_files.h"
#include "download_e2e.h"

using nlohmann::json;

namespace {

// Standard error's one line for it, and nothing else.
const char kOutOfStep[] =
  "0x0024 ERR_CMD_OUT_OF_STEP: the board's answers were out of step with the requests (it sent one too many, or one "
  "too late): its state is unknown, download the image again\n";

std::string runPath(const std::string &name)
{
  std::string dir = tempDir() + "/no-echo-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  return dir + "/" + name;
}

// The commands the tool sent, in order, from its trace.
std::vector<unsigned> sentCommands(const std::string &trace_path)
{
  std::vector<unsigned> cmds;

  for (const trace_line_t &l : diagReadTrace(downReadFile(trace_path)))
  {
    if (l.kind == "tx")
    {
      cmds.push_back(l.cmd);
    }
  }
  return cmds;
}

std::string outcomeOf(const json &report, const std::string &step)
{
  return diagStep(report, step).value("outcome", "");
}

// A download that must fail, with its run report read back.
struct failed_run_t
{
  down_run_t run;
  json       report;
};

bool runToFailure(failed_run_t *p_failed, const std::string &name, devsim_link_t link, size_t length,
                  const std::vector<std::string> &sim_args, const std::vector<std::string> &tool_args = {})
{
  std::string              report_path = runPath(name + ".json");
  std::vector<std::string> args        = {"--report", report_path};
  image_spec_t             spec;
  std::string              why;

  spec.length = length;
  args.insert(args.end(), tool_args.begin(), tool_args.end());
  if (!downRun(&p_failed->run, link, spec, sim_args, true, args))
  {
    ADD_FAILURE() << "the simulator did not start";
    return false;
  }
  EXPECT_FALSE(p_failed->run.tool.timed_out);
  EXPECT_EQ(p_failed->run.tool.status, 1) << p_failed->run.tool.out;
  if (!diagReadReport(report_path, &p_failed->report, &why))
  {
    ADD_FAILURE() << why;
    return false;
  }
  EXPECT_EQ(p_failed->report["status"], 1);
  return true;
}

struct no_echo_link_t
{
  const char              *name;
  devsim_link_t            link;
  std::vector<std::string> device;  // how the simulator frames its answers
};

void PrintTo(const no_echo_link_t &p, std::ostream *os)
{
  *os << p.name;
}

class DownloadNoEcho : public ::testing::TestWithParam<no_echo_link_t>
{
};

// Read info goes once more right before verify and before update; nothing
// else tells the runs apart.
TEST_P(DownloadNoEcho, GoodRunPrintsTheTranscriptOfAnEchoingDevice)
{
  const no_echo_link_t &p     = GetParam();
  std::string           trace = runPath(std::string(p.name) + ".trace");
  image_spec_t          spec;
  down_run_t            run;

  spec.length = 2000;
  ASSERT_TRUE(downRun(&run, p.link, spec, p.device, true, {"--trace", trace}));
  ASSERT_FALSE(run.tool.timed_out);
  EXPECT_EQ(run.tool.status, 0) << run.tool.out << run.tool.err;
  size_t block = p.link == DEVSIM_PTY ? 256 : 1024;
  EXPECT_EQ(downMaskTimes(run.tool.out), downGoodRun(run.expect, block, run.udp_line));
  EXPECT_EQ(run.tool.err, "");
  EXPECT_EQ(downCheckFlash(run.flash, run.expect.image), "");

  std::vector<unsigned> cmds = sentCommands(trace);
  std::vector<unsigned> tail = {0x0008, 0x0000, 0x000A, 0x000E, 0x0000, 0x000B};
  ASSERT_GE(cmds.size(), tail.size());
  EXPECT_EQ(std::vector<unsigned>(cmds.end() - (long)tail.size(), cmds.end()), tail);
  EXPECT_EQ(downSimCount(run.sim_err, "cmd 0x0000"), 3) << run.sim_err;
}

INSTANTIATE_TEST_SUITE_P(Links, DownloadNoEcho,
                         ::testing::Values(no_echo_link_t{"serial_code0", DEVSIM_PTY, {"--answer-cmd", "0"}},
                                           no_echo_link_t{"udp_type2", DEVSIM_UDP, {"--answer-type", "2"}}),
                         [](const ::testing::TestParamInfo<no_echo_link_t> &info) { return info.param.name; });

// Over UDP, answers with code 0: the fourth block, verify and update are
// refused, each behind a second copy of the answer before it. The copy at
// the fourth block is taken for its answer and the refusal is found before
// the tag is sent; the one of the tag's answer comes where the check before
// verify wants read info's. Verify, end and update are never sent.
TEST(DownloadNoEchoFaults, ThreeLateDuplicatesOverUdpEndOutOfStep)
{
  std::string  trace = runPath("three-dup.trace");
  failed_run_t f;

  ASSERT_TRUE(runToFailure(&f, "three-dup", DEVSIM_UDP, 4096,
                           {"--answer-cmd", "0", "--duplicate", "0x08@3:1", "--fail", "0x08@4:0x0E:1", "--duplicate",
                            "0x08@5:1", "--fail", "0x0A:0x11", "--duplicate", "0x0E:1", "--fail", "0x0B:0x12"},
                           {"--trace", trace}));
  EXPECT_EQ(f.run.tool.err, kOutOfStep);
  EXPECT_NE(f.run.tool.out.find("tag  write : OK\n\n[ Wait, Reset Booting.. ]\n"), std::string::npos)
    << f.run.tool.out;
  EXPECT_EQ(f.run.tool.out.find("Fail"), std::string::npos) << f.run.tool.out;
  EXPECT_EQ(downSimCount(f.run.sim_err, "cmd 0x000A"), 0) << f.run.sim_err;
  EXPECT_EQ(downSimCount(f.run.sim_err, "cmd 0x000B"), 0) << f.run.sim_err;

  EXPECT_EQ(outcomeOf(f.report, "write"), "ok");
  EXPECT_EQ(outcomeOf(f.report, "tag_write"), "ok");
  EXPECT_EQ(outcomeOf(f.report, "verify"), "fail");
  EXPECT_EQ(diagStep(f.report, "verify")["err"], 0x0024);
  EXPECT_EQ(diagStep(f.report, "verify")["err_name"], "ERR_CMD_OUT_OF_STEP");
  EXPECT_EQ(f.report["firmware_area"], "incomplete");
  EXPECT_EQ(outcomeOf(f.report, "end"), "skipped");
  EXPECT_EQ(outcomeOf(f.report, "update"), "skipped");

  // The refusal of the fourth block is the stray the trace names.
  bool is_named = false;
  for (const trace_line_t &l : diagReadTrace(downReadFile(trace)))
  {
    is_named = is_named || (l.kind == "--" && l.text.find("stray type=1 cmd=0x0000 len=0 before cmd=0x0008") == 0);
  }
  EXPECT_TRUE(is_named) << downReadFile(trace);
}

// An answer to update that comes twice: the second arrives in the reboot
// wait, so the first may have been another request's. The update's line is
// printed by then; the run still fails, and the report says where.
TEST(DownloadNoEchoFaults, AnswerInTheRebootWaitFailsTheRun)
{
  failed_run_t f;

  ASSERT_TRUE(runToFailure(&f, "reboot-wait", DEVSIM_PTY, 2000, {"--answer-cmd", "0", "--repeat-answer", "0x0B:1"}));
  EXPECT_EQ(f.run.tool.err, kOutOfStep);
  EXPECT_EQ(downMaskTimes(f.run.tool.out), downGoodRun(f.run.expect, 256));
  EXPECT_EQ(outcomeOf(f.report, "update"), "ok");
  EXPECT_EQ(outcomeOf(f.report, "reboot_wait"), "fail");
  EXPECT_EQ(diagStep(f.report, "reboot_wait")["err"], 0x0024);
}

// Read info goes unanswered before verify (three attempts): the board was
// never asked to verify, and the run fails with the time-out's code.
TEST(DownloadNoEchoFaults, UnansweredCheckBeforeVerify)
{
  failed_run_t f;

  ASSERT_TRUE(runToFailure(&f, "unanswered", DEVSIM_PTY, 2000, {"--answer-cmd", "0", "--drop-every", "1:0x00@2"}));
  EXPECT_EQ(f.run.tool.err.find("read info before verify was not answered: verify was not sent\n0x0022 "), 0u)
    << f.run.tool.err;
  EXPECT_NE(f.run.tool.err.find("the firmware area is now incomplete"), std::string::npos) << f.run.tool.err;
  EXPECT_EQ(f.run.tool.out.find("tag  verify"), std::string::npos) << f.run.tool.out;
  EXPECT_EQ(downSimCount(f.run.sim_err, "cmd 0x0000"), 4) << f.run.sim_err;
  EXPECT_EQ(downSimCount(f.run.sim_err, "cmd 0x000A"), 0) << f.run.sim_err;
  EXPECT_EQ(outcomeOf(f.report, "verify"), "fail");
  EXPECT_EQ(diagStep(f.report, "verify")["err"], 0x0022);
}

}  // namespace
