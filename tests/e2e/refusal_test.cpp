// Refused command lines through the real tool, each aimed at a simulated
// board it would otherwise reach: one line on standard error naming the
// word (and what is accepted), "Unknown" on standard output where an
// unknown or incomplete option stands, no job's lines, nothing sent (the
// board saw no request) and status 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio_e2e.h"
#include "devsim.h"
#include "download_run.h"
#include "proc.h"

namespace {

struct refusal_t
{
  const char              *name;
  devsim_link_t            link;
  // @SIM: the board (a pty, or ADDR:PORT); @FILE: a good image; @WAV: a
  // WAV file; @LONG: a path of 200 characters; @DIR: a folder of the test.
  std::vector<std::string> args;
  std::string              says;     // the line on standard error holds this
  bool                     unknown;  // "Unknown" on standard output
  bool                     quiet;    // a machine-readable job: no banner or closing lines
};

// clang-format off
const refusal_t refusals[] = {
  // Options getopt does not take.
  {"unknown_short_option", DEVSIM_PTY, {"-p", "@SIM", "-B", "115200", "-f", "@FILE"},
   "-B: not taken: no such option; accepted: -p PORT, -b BAUD, -f FILE", true, false},
  {"unknown_letter", DEVSIM_PTY, {"-q", "-p", "@SIM", "-f", "@FILE"}, "-q: not taken: no such option", true, false},
  {"unknown_letter_in_a_cluster", DEVSIM_PTY, {"-p", "@SIM", "-rq", "-f", "@FILE"},
   "-q (in \"-rq\"): not taken: no such option", true, false},
  {"short_option_missing_its_value", DEVSIM_PTY, {"-f", "@FILE", "-p", "@SIM", "-b"},
   "-b: not taken: it needs its value: -b BAUD", true, false},
  {"long_option_missing_its_value", DEVSIM_PTY, {"-p", "@SIM", "-f", "@FILE", "--report"},
   "--report: not taken: it needs its value: --report FILE", true, false},
  {"long_flag_given_a_value", DEVSIM_PTY, {"-p", "@SIM", "-f", "@FILE", "--force=yes"},
   "--force=yes: not taken: --force takes no value", true, false},
  {"unknown_long_option", DEVSIM_PTY, {"-p", "@SIM", "-f", "@FILE", "--fast"},
   "--fast: not taken: no such option", true, false},
  // --re starts --read, --read-raw, --read-back and --report; its word x
  // is then a stray word too, and only the first refusal is told.
  {"ambiguous_abbreviation", DEVSIM_PTY, {"-p", "@SIM", "-f", "@FILE", "--re", "x"},
   "--re: not taken: no such option (an abbreviation must name one only)", true, false},
  // Words no option takes, wherever they stand.
  {"image_without_f", DEVSIM_PTY, {"-p", "@SIM", "@FILE"}, "\"@FILE\": not taken: no option takes it", false, false},
  {"word_first", DEVSIM_UDP, {"flash", "-m", "udp", "-p", "@SIM", "-f", "@FILE"},
   "\"flash\": not taken: no option takes it", false, false},
  // The old help's usage line: "udp" opened the serial port /dev/ADDR.
  {"mode_without_m", DEVSIM_UDP, {"udp", "-p", "@SIM", "-f", "@FILE"}, "\"udp\": not taken: no option takes it",
   false, false},
  {"word_after_double_dash", DEVSIM_PTY, {"-p", "@SIM", "-f", "@FILE", "--", "-b", "9600"},
   "\"-b\": not taken: no option reads the words after \"--\"", false, false},
  {"word_left_by_v", DEVSIM_PTY, {"-f", "@FILE", "-v", "-p", "@SIM"},
   "not taken: no option takes it (-v takes the next word and ignores it: \"-p\" was taken by -v", false, false},
  // What the options refused before.
  {"mode_word", DEVSIM_PTY, {"-m", "adio", "-p", "@SIM", "-f", "@WAV"}, "-m \"adio\" not taken; accepted: udp, audio",
   false, false},
  {"type_word", DEVSIM_PTY, {"-m", "audio", "-t", "xyz", "-p", "@SIM", "-f", "@WAV"},
   "-t \"xyz\" not taken; accepted: i2s, sai", false, false},
  {"rate_word", DEVSIM_PTY, {"-p", "@SIM", "-b", "11520O", "-f", "@FILE"}, "-b \"11520O\" not taken", false, false},
  {"address", DEVSIM_UDP, {"-m", "udp", "-p", "@SIMx", "-f", "@FILE"}, "x is not a decimal number; accepted: udp",
   false, false},
  {"long_option_value", DEVSIM_UDP, {"-m", "udp", "-p", "@SIM", "-f", "@FILE", "--wait", "0"},
   "--wait 0: not taken", false, false},
  {"options_that_do_not_go_together", DEVSIM_PTY, {"-p", "@SIM", "-f", "@FILE", "--info"},
   "--info is a job of its own: -f is not taken with it", false, true},
  {"report_of_a_listing", DEVSIM_UDP, {"--scan", "-p", "@SIM", "--report", "@DIR/scan.json"},
   "--report @DIR/scan.json: --scan keeps no run report", false, true},
  {"over_long_argument", DEVSIM_PTY, {"-p", "@SIM", "-f", "@LONG"},
   "-f argument is 200 characters long, more than 127", false, false},
  {"two_refusals_one_line", DEVSIM_PTY, {"-m", "adio", "-p", "@SIM", "-Z", "-f", "@FILE"}, "-m \"adio\" not taken",
   true, false},
  // The control of the board: an erase is meant only with --yes, a reset
  // line is a serial port's, and the values and pairings of its options.
  {"erase_without_yes", DEVSIM_PTY, {"-p", "@SIM", "--erase"},
   "--erase clears the board's firmware: give --yes beside it to mean it", false, false},
  {"yes_without_erase", DEVSIM_PTY, {"-p", "@SIM", "-f", "@FILE", "--yes"}, "--yes is taken with --erase only",
   false, false},
  {"reset_over_udp", DEVSIM_UDP, {"-m", "udp", "-p", "@SIM", "-f", "@FILE", "--reset", "dtr"},
   "--reset pulses a modem line of a serial port: a board over UDP has none", false, false},
  {"after_reset_over_udp", DEVSIM_UDP, {"-m", "udp", "-p", "@SIM", "-f", "@FILE", "--after-reset", "rts"},
   "--after-reset pulses a modem line of a serial port: a board over UDP has none", false, false},
  {"reset_line_word", DEVSIM_PTY, {"-p", "@SIM", "-f", "@FILE", "--reset", "dsr"},
   "--reset \"dsr\" not taken; accepted: dtr, rts, dtr-rts", false, false},
  {"reset_ms_value", DEVSIM_PTY, {"-p", "@SIM", "-f", "@FILE", "--reset", "dtr", "--reset-ms", "0"},
   "--reset-ms 0: not taken: a number of milliseconds from 1 to 10000", false, false},
  {"erase_len_value", DEVSIM_PTY, {"-p", "@SIM", "--erase", "--yes", "--erase-len", "1023"},
   "--erase-len 1023: not taken", false, false},
  {"confirm_boot_value", DEVSIM_PTY, {"-p", "@SIM", "-f", "@FILE", "--confirm-boot=0"},
   "--confirm-boot=0: not taken: a number of seconds from 1 to 600", false, false},
  {"confirm_boot_of_a_compare", DEVSIM_PTY, {"-p", "@SIM", "--compare", "@FILE", "--confirm-boot"},
   "--confirm-boot waits for the firmware a start brings up: with --compare, give --jump", false, false},
  {"dry_run_of_a_stream", DEVSIM_PTY, {"-m", "audio", "-p", "@SIM", "-f", "@WAV", "--dry-run"},
   "--dry-run is for a job that starts, changes or resets a board: -m audio does none of that", false, false},
  // The station's and the ledger's: refused as the options are read, as
  // every other command line (a usb: name that finds no one port is the
  // run's failure instead, status 1: select_test).
  {"selector_word", DEVSIM_PTY, {"-p", "usb-port:", "-f", "@FILE"}, "-p \"usb-port:\" not taken: no location after",
   false, false},
  {"count_without_watch", DEVSIM_PTY, {"-p", "@SIM", "-f", "@FILE", "--count", "2"},
   "--count is taken with --watch only", false, false},
  {"count_value", DEVSIM_PTY, {"-f", "@FILE", "--watch", "--boards", "@SIM", "--count", "0"}, "--count 0: not taken",
   false, true},
  {"watch_over_udp", DEVSIM_UDP, {"-m", "udp", "-f", "@FILE", "--watch", "--boards", "@SIM"},
   "--watch flashes boards as their serial ports appear: -m udp is not taken with it", false, true},
  {"watch_with_jobs", DEVSIM_PTY, {"-f", "@FILE", "--watch", "--boards", "@SIM", "--jobs", "2"},
   "--jobs is not taken with --watch", false, true},
  {"watch_without_slots", DEVSIM_PTY, {"-p", "@SIM", "-f", "@FILE", "--watch"},
   "--watch watches the slots --boards LIST names: give --boards", false, true},
  {"ledger_check_with_a_job", DEVSIM_PTY, {"--ledger-check", "@DIR/l.jsonl", "-p", "@SIM", "-f", "@FILE"},
   "--ledger-check is a job of its own: -f is not taken with it", false, true},
  {"ledger_of_a_listing", DEVSIM_UDP, {"--scan", "-p", "@SIM", "--ledger", "@DIR/l.jsonl"},
   "--ledger @DIR/l.jsonl: --scan flashes no board", false, true},
  {"ledger_and_report_of_a_listing", DEVSIM_UDP,
   {"--scan", "-p", "@SIM", "--report", "@DIR/scan2.json", "--ledger", "@DIR/l2.jsonl"},
   "--report @DIR/scan2.json: --scan keeps no run report", false, true},
  {"ledger_empty", DEVSIM_PTY, {"-p", "@SIM", "-f", "@FILE", "--ledger", ""}, "--ledger: not taken: empty", false,
   false},
};
// clang-format on

void PrintTo(const refusal_t &c, std::ostream *os)
{
  *os << c.name;
}

std::string subst(std::string text, const std::vector<std::pair<std::string, std::string>> &vars)
{
  for (const auto &v : vars)
  {
    for (size_t at; (at = text.find(v.first)) != std::string::npos;)
    {
      text.replace(at, v.first.size(), v.second);
    }
  }
  return text;
}

class Refusal : public ::testing::TestWithParam<refusal_t>
{
};

TEST_P(Refusal, OneLineNothingSentStatus2)
{
  const refusal_t &c = GetParam();
  devsim_t         sim;
  ASSERT_TRUE(devsimStart(&sim, c.link, {"-v"}));
  std::string                                      dir  = tempDir();
  std::string                                      file = writeTempFile("fw-refusal.bin", imageMake(imageSpecWithRecord()));
  std::string                                      wav  = writeTempFile("refusal.wav", audio_e2e::makeRawWav(2, 8000, 1024 + 400));
  std::string                                      lng  = dir + "/" + std::string(200 - dir.size() - 1, 'l');
  std::vector<std::pair<std::string, std::string>> vars = {
    {"@SIM", sim.endpoint}, {"@FILE", file}, {"@WAV", wav}, {"@LONG", lng}, {"@DIR", dir}};
  std::vector<std::string> argv = {loaderPath()};
  for (const std::string &a : c.args)
  {
    argv.push_back(subst(a, vars));
  }

  proc_result_t r       = procRun(argv, 20000);
  std::string   sim_err = devsimStop(&sim);

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(subst(c.says, vars)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": no job runs\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Unknown\n") != std::string::npos, c.unknown) << r.out;
  if (c.quiet)
  {
    EXPECT_EQ(r.out, c.unknown ? "Unknown\n" : "");
  }
  else
  {
    EXPECT_EQ(r.out.rfind("zorv-ovik-loader V231213R1\n\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() < 7 ? 0 : r.out.size() - 7), "\n\nexit\n") << r.out;
  }
  // No job started: none of its lines, and the board heard nothing.
  for (const char *line : {"Download Begin", "-p port empty", "audioMain", "bootInit", "cmdOpen"})
  {
    EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n"
                                                   << r.out;
  }
  EXPECT_EQ(devsimCount(sim_err, "requests"), 0) << sim_err;
}

INSTANTIATE_TEST_SUITE_P(Table, Refusal, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<refusal_t> &info) { return info.param.name; });

}  // namespace
