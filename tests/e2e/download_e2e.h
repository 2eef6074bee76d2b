#ifndef TESTS_E2E_DOWNLOAD_E2E_H_
#define TESTS_E2E_DOWNLOAD_E2E_H_

// Runs the tool against a fresh simulator and gathers what both left behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devsim.h"
#include "download_run.h"
#include "proc.h"

// Every full run waits 3.5 s for the reboot; failures take a few time-outs.
#define DOWN_RUN_TIMEOUT_MS 30000

struct down_run_t
{
  proc_result_t tool;
  std::string   sim_err;   // the simulator's -v log and summary
  std::string   flash;     // path of its firmware area, written at its exit
  down_expect_t expect;    // header pieces of the transcript
  std::string   udp_line;  // the transport's address line, over UDP
};

// Requests of one command the simulator counted (its summary leaves out
// commands it never saw); -1 when there is no summary at all.
inline long downSimCount(const std::string &sim_err, const std::string &name)
{
  if (devsimCount(sim_err, "requests") < 0)
  {
    return -1;
  }
  long n = devsimCount(sim_err, name);
  return n < 0 ? 0 : n;
}

// A name for this test's files: its seed and name, safe in a path.
inline std::string downRunTag(void)
{
  std::string tag = std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name();

  for (char &c : tag)
  {
    c = (c == '/') ? '_' : c;
  }
  return tag;
}

// Starts the simulator on its own pty or UDP port and runs the tool on the
// file p_run->expect.file (whose flat image is p_run->expect.image) with the
// options a user would give for that link, and tool_args after them. The
// simulator's request log (sim_log) goes to a pipe that is read only once
// the tool has ended, so it suits runs of a few hundred requests.
inline bool downRunFile(down_run_t *p_run, devsim_link_t link, const std::vector<std::string> &sim_args,
                        bool sim_log = true, const std::vector<std::string> &tool_args = {})
{
  devsim_t                 sim;
  std::vector<std::string> args = {"--flash-out"};

  p_run->flash = tempDir() + "/flash-" + downRunTag() + ".bin";
  args.push_back(p_run->flash);
  if (sim_log)
  {
    args.push_back("-v");
  }
  // The version texts first: a row's own options come later and win.
  std::vector<std::string> ver = downSimVersionArgs();
  args.insert(args.end(), ver.begin(), ver.end());
  args.insert(args.end(), sim_args.begin(), sim_args.end());

  if (!devsimStart(&sim, link, args))
  {
    return false;
  }

  std::vector<std::string> argv = {loaderPath()};
  if (link == DEVSIM_UDP)
  {
    argv.insert(argv.end(), {"-m", "udp"});
    p_run->expect.echo.push_back("-m udp");
    p_run->udp_line = "ip : " + sim.addr + " : " + std::to_string(sim.port);
  }
  argv.insert(argv.end(), {"-p", sim.endpoint, "-f", p_run->expect.file});
  p_run->expect.echo.push_back("-p " + sim.endpoint);
  p_run->expect.echo.push_back("-f " + p_run->expect.file);
  argv.insert(argv.end(), tool_args.begin(), tool_args.end());

  p_run->tool    = procRun(argv, DOWN_RUN_TIMEOUT_MS);
  p_run->sim_err = devsimStop(&sim);
  return true;
}

// The same with an image made from spec; an image without its version
// record is flashed with --force.
inline bool downRun(down_run_t *p_run, devsim_link_t link, const image_spec_t &spec,
                    const std::vector<std::string> &sim_args, bool sim_log = true,
                    const std::vector<std::string> &tool_args = {})
{
  std::vector<std::string> args;

  p_run->expect.spec  = spec;
  p_run->expect.image = imageMake(spec);
  p_run->expect.file  = writeTempFile("fw-" + downRunTag() + ".bin", p_run->expect.image);
  if (!imageHasRecord(spec))
  {
    args.push_back("--force");
  }
  args.insert(args.end(), tool_args.begin(), tool_args.end());
  return downRunFile(p_run, link, sim_args, sim_log, args);
}

#endif
