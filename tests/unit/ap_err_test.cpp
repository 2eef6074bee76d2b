// A hint fits the run it is told in: over every code, job, link, --boards
// and --watch, it names only what that run has.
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
};

bool peerOf(char *p_peer, uint32_t length)
{
  snprintf(p_peer, length, "10.0.0.7:5000");
  return true;
}

TEST(ApErr, EveryHintNamesOnlyWhatItsRunHas)
{
  uint32_t            count;
  const ap_err_row_t *p_tbl = apErrTable(&count);

  for (const job_t &j : jobs)
  {
    for (bool is_udp : {false, true})
    {
      // --watch is a --boards run over serial ports only.
      for (int in : {0, 1, 2})
      {
        bool in_boards = in != 0;
        bool in_watch  = in == 2;
        if (in_watch && is_udp)
        {
          continue;
        }
        ap_err_run_t run = {j.job, is_udp, in_boards, is_udp ? "192.168.0.10:5000" : nullptr, nullptr, in_watch};
        apErrSetRun(&run);
        for (uint32_t i = 0; i < count; i++)
        {
          std::string hint = apErrHint(p_tbl[i].code);
          std::string what = std::string(j.name) + (is_udp ? " udp" : " serial") +
                             (in_watch ? " watch " : (in_boards ? " boards " : " ")) + p_tbl[i].name + ": " + hint;
          EXPECT_FALSE(hint.empty()) << what;
          EXPECT_FALSE(has(hint, "{") || has(hint, "}")) << what;
          EXPECT_EQ(has(hint, "-f "), j.job == AP_ERR_JOB_DOWNLOAD && has(hint, "-f names")) << what;
          if (j.job != AP_ERR_JOB_DOWNLOAD)
          {
            EXPECT_FALSE(has(hint, "flash again") || has(hint, "download the image")) << what;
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
          if (in_watch)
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
  }
}

// Over UDP the hint names the board: the one that answered, else the one
// -p names; nothing for a broadcast nobody answered.
TEST(ApErr, TheBoardAHintNames)
{
  ap_err_run_t named = {AP_ERR_JOB_DOWNLOAD, true, false, "192.168.0.10:5000", nullptr};
  apErrSetRun(&named);
  EXPECT_EQ(apErrHint(0x0021), "an answer arrived damaged (bad checksum): check the network to 192.168.0.10:5000");
  EXPECT_EQ(apErrCarrierCheck(), "the network to 192.168.0.10:5000");

  ap_err_run_t answered = {AP_ERR_JOB_DOWNLOAD, true, false, nullptr, peerOf};
  apErrSetRun(&answered);
  EXPECT_EQ(apErrHint(0x0022),
            "no answer: check -p (10.0.0.7:5000), the network to it and that the board is in its bootloader");

  ap_err_run_t broadcast = {AP_ERR_JOB_STREAM, true, false, nullptr, nullptr};
  apErrSetRun(&broadcast);
  EXPECT_EQ(apErrHint(0x0022),
            "no answer: check that the board is on this machine's network and that the board runs its audio firmware");
  EXPECT_EQ(std::string(apErrCarrier()), "the network");

  ap_err_run_t slot = {AP_ERR_JOB_DOWNLOAD, false, true, nullptr, nullptr, true};
  apErrSetRun(&slot);
  EXPECT_EQ(apErrHint(0x0022), "no answer: check that the board sits in its slot, -b (19200 when not given) and that "
                               "the board is in its bootloader");

  ap_err_run_t serial = {AP_ERR_JOB_DOWNLOAD, false, false, nullptr, nullptr};
  apErrSetRun(&serial);
  EXPECT_EQ(std::string(apErrCarrier()), "the line");
  EXPECT_EQ(apErrHint(0), "");
  EXPECT_EQ(apErrHint(0x0099), "");
}

}  // namespace
