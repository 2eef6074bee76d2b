// A hint fits the run it is told in: over every code, job, link and
// --boards, it names only what that run has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap_err.h"

namespace {

bool has(const std::string &text, const std::string &word)
{
  return text.find(word) != std::string::npos;
}

struct job_t
{
  ap_err_job_t job;
  const char  *name;
};

const job_t jobs[] = {
  {AP_ERR_JOB_DOWNLOAD, "download"},
  {AP_ERR_JOB_STREAM, "stream"},
  {AP_ERR_JOB_INFO, "info"},
  {AP_ERR_JOB_READ, "read"},
  {AP_ERR_JOB_READ_RAW, "read-raw"},
  {AP_ERR_JOB_COMPARE, "compare"},
  {AP_ERR_JOB_JUMP, "jump"},
  {AP_ERR_JOB_ERASE, "erase"},
  {AP_ERR_JOB_ERASE_LEN, "erase-len"},
};

// The jobs that start a firmware and may wait for it (--confirm-boot), and
// those that write, erase or start something (--dry-run).
bool canStart(ap_err_job_t job)
{
  return job == AP_ERR_JOB_DOWNLOAD || job == AP_ERR_JOB_JUMP || job == AP_ERR_JOB_COMPARE;
}

bool canDryRun(ap_err_job_t job)
{
  return canStart(job) || job == AP_ERR_JOB_ERASE || job == AP_ERR_JOB_ERASE_LEN;
}

bool isErase(ap_err_job_t job)
{
  return job == AP_ERR_JOB_ERASE || job == AP_ERR_JOB_ERASE_LEN;
}

bool peerOf(char *p_peer, uint32_t length)
{
  snprintf(p_peer, length, "10.0.0.7:5000");
  return true;
}

// A run as the test sets it: its job, link, list, and whether it is a dry
// run and already waits for a started firmware.
struct run_case_t
{
  job_t job;
  bool  is_udp;
  bool  in_boards;
  bool  in_watch;
  bool  is_dry_run;
  bool  is_starting;
};

std::vector<run_case_t> runCases(void)
{
  std::vector<run_case_t> cases;

  for (const job_t &j : jobs)
  {
    for (bool is_udp : {false, true})
    {
      // --watch is a --boards run over serial ports only.
      for (int in : {0, 1, 2})
      {
        for (bool is_dry_run : {false, true})
        {
          for (bool is_starting : {false, true})
          {
            // A dry run starts nothing to wait for.
            if ((!is_dry_run || canDryRun(j.job)) && (!is_starting || (canStart(j.job) && !is_dry_run)) &&
                !(in == 2 && is_udp))
            {
              cases.push_back({j, is_udp, in != 0, in == 2, is_dry_run, is_starting});
            }
          }
        }
      }
    }
  }
  return cases;
}

TEST(ApErr, EveryHintNamesOnlyWhatItsRunHas)
{
  uint32_t            count;
  const ap_err_row_t *p_tbl = apErrTable(&count);

  for (const run_case_t &c : runCases())
  {
    const job_t &j         = c.job;
    bool         is_udp    = c.is_udp;
    bool         in_boards = c.in_boards;
    ap_err_run_t run       = {j.job, is_udp, in_boards, is_udp ? "192.168.0.10:5000" : nullptr,
                              nullptr, c.is_dry_run, c.in_watch};
    apErrSetRun(&run);
    if (c.is_starting)
    {
      apErrSetStarting();
    }
    for (uint32_t i = 0; i < count; i++)
    {
      std::string hint = apErrHint(p_tbl[i].code);
      std::string what = std::string(j.name) + (is_udp ? " udp" : " serial") +
                         (c.in_watch ? " watch" : (in_boards ? " boards" : "")) +
                         (c.is_dry_run ? " dry-run" : "") + (c.is_starting ? " starting " : " ") +
                         p_tbl[i].name + ": " + hint;
      EXPECT_FALSE(hint.empty()) << what;
      EXPECT_FALSE(has(hint, "{") || has(hint, "}")) << what;
      EXPECT_EQ(has(hint, "-f "), j.job == AP_ERR_JOB_DOWNLOAD && has(hint, "-f names")) << what;
      if (j.job != AP_ERR_JOB_DOWNLOAD || c.is_dry_run)
      {
        EXPECT_FALSE(has(hint, "flash again") || has(hint, "download the image")) << what;
      }
      if (!isErase(j.job) || c.is_dry_run)
      {
        EXPECT_FALSE(has(hint, "erase again")) << what;
      }
      if (j.job != AP_ERR_JOB_ERASE_LEN)
      {
        EXPECT_FALSE(has(hint, "--erase-len")) << what;
      }
      // Only a run that waits for a started firmware is told of the
      // wait, and its silence is not the bootloader's.
      EXPECT_EQ(has(hint, "--confirm-boot"), c.is_starting && p_tbl[i].code == 0x0022) << what;
      if (c.is_starting)
      {
        EXPECT_FALSE(has(hint, "is in its bootloader")) << what;
      }
      if (j.job == AP_ERR_JOB_STREAM)
      {
        EXPECT_FALSE(has(hint, "bootloader")) << what;
      }
      else
      {
        EXPECT_FALSE(has(hint, "audio")) << what;
      }
      if (is_udp)
      {
        EXPECT_FALSE(has(hint, " -b") || has(hint, "cable") || has(hint, "the line")) << what;
      }
      if (in_boards)
      {
        EXPECT_FALSE(has(hint, " -p")) << what;
      }
      // A slot's port is the one the list found: its name is not what went wrong.
      if (c.in_watch)
      {
        EXPECT_FALSE(has(hint, "name in --boards") || has(hint, "network")) << what;
      }
      if (j.job != AP_ERR_JOB_READ_RAW)
      {
        EXPECT_FALSE(has(hint, "--read-raw")) << what;
      }
      if (j.job != AP_ERR_JOB_COMPARE)
      {
        EXPECT_FALSE(has(hint, "--compare")) << what;
      }
    }
  }
}

// Over UDP the hint names the board: the one that answered, else the one
// -p names; nothing for a broadcast nobody answered.
TEST(ApErr, TheBoardAHintNames)
{
  ap_err_run_t named = {AP_ERR_JOB_DOWNLOAD, true, false, "192.168.0.10:5000", nullptr, false};
  apErrSetRun(&named);
  EXPECT_EQ(apErrHint(0x0021), "an answer arrived damaged (bad checksum): check the network to 192.168.0.10:5000");
  EXPECT_EQ(apErrCarrierCheck(), "the network to 192.168.0.10:5000");

  ap_err_run_t answered = {AP_ERR_JOB_DOWNLOAD, true, false, nullptr, peerOf, false};
  apErrSetRun(&answered);
  EXPECT_EQ(apErrHint(0x0022),
            "no answer: check -p (10.0.0.7:5000), the network to it and that the board is in its bootloader");

  ap_err_run_t broadcast = {AP_ERR_JOB_STREAM, true, false, nullptr, nullptr, false};
  apErrSetRun(&broadcast);
  EXPECT_EQ(apErrHint(0x0022),
            "no answer: check that the board is on this machine's network and that the board runs its audio firmware");
  EXPECT_EQ(std::string(apErrCarrier()), "the network");

  ap_err_run_t slot = {AP_ERR_JOB_DOWNLOAD, false, true, nullptr, nullptr, false, true};
  apErrSetRun(&slot);
  EXPECT_EQ(apErrHint(0x0022), "no answer: check that the board sits in its slot, -b (19200 when not given) and that "
                               "the board is in its bootloader");

  ap_err_run_t serial = {AP_ERR_JOB_DOWNLOAD, false, false, nullptr, nullptr, false};
  apErrSetRun(&serial);
  EXPECT_EQ(std::string(apErrCarrier()), "the line");
  EXPECT_EQ(apErrHint(0), "");
  EXPECT_EQ(apErrHint(0x0099), "");
}

}  // namespace
