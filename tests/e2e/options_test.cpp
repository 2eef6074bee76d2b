/*
 * Runs the loader as a child process and holds its standard output, exit status and parts of
 * standard error against tables of command lines. Each table is built by a function that returns
 * rows, and GoogleTest turns every row into a test of its own. The short-option rows have their
 * own test body, which also sets the environment and checks the shape of the error text, while the
 * long-option and refused-word rows share one checking helper. Two plain tests stand beside the
 * tables: one for where diagnostics go, one that compares the --help text with the table of long
 * options.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "ap_long.h"
#include "proc.h"

// The second newline leaves an empty line after the banner. OptionCase rows leave the banner out
// and the test adds it, while LongCase rows must write it themselves, because some of their runs
// print none.
static const std::string kBanner = "zorv-ovik-loader V231213R1\n\n";
// The leading newlines come on top of the one that ends the last echo, so "-p x\n" followed by
// this gives two empty lines before "exit".
static const std::string kExit   = "\n\nexit\n";
// Compared byte for byte, so a changed space in the tool's help fails each row that contains it.
// The --help test also uses its length to find where the long options start.
static const std::string kHelp =
  "zorv-ovik-loader [-m udp] -p com1 -f fw.bin\n"
  "            -h : help\n"
  "            -m : udp \n"
  "                 uart \n"
  "                 audio \n"
  "            -p : com port\n"
  "                 udp\n"
  "                 192.168.0.10\n"
  "            -t : i2s\n"
  "                 sai\n"
  "            -b 19200: baud\n"
  "            -f fw.bin: firmware\n";

// One short-option run. A status of 2 also makes the test demand exactly one line on standard
// error, so a row that expects a refusal needs no extra field for that.
struct OptionCase
{
  const char              *name;
  std::vector<std::string> args;
  std::string              out;  // after the banner, up to and including the exit lines
  int                      status;
  // NAME=VALUE strings handed to the child run through proc_opts_t; the POSIXLY_CORRECT row uses
  // this to show that the refusal is the same in that parsing order.
  std::vector<std::string> env;
  // The default lets a row stop after env. When it is empty the test only checks that the "was
  // taken by" warning is absent; other text on standard error does not fail the row.
  std::string              err_has = "";  // a piece of standard error, "" for none expected
};

// The longest value that is kept whole: the row that passes it expects the full echo and status 0.
static const std::string k127(127, 'a');
// One character over the limit. The differing last character shows which one is dropped: the
// expected echo is the 127 b's without the X.
static const std::string k128 = std::string(127, 'b') + "X";
static const std::string k4096(4096, 'c');

// The expected text follows the order of the command line: an echo appears where its option stands
// and the help where -h stands. The UDP default address is the exception, printed after everything
// else when no -p was given, so "-m udp -h" gives the mode, the help, then the address. Baud
// values follow C prefixes: 0x1C200 is 115200, 0100 is octal 64, and 4294967295 is echoed as -1
// because it is printed as a signed 32-bit number.
static std::vector<OptionCase> optionCases(void)
{
  // clang-format off
  return {
    {"no arguments", {}, kHelp + kExit, 0, {}},
    {"help first, later options still echoed", {"-h", "-p", "com3"}, kHelp + "-p com3\n" + kExit, 0, {}},
    {"udp default address", {"-m", "udp", "-h"}, "-m udp\n" + kHelp + "-p 255.255.255.255\n" + kExit, 0, {}},
    {"udp with address", {"-m", "udp", "-p", "192.168.0.10", "-h"},
     "-m udp\n-p 192.168.0.10\n" + kHelp + kExit, 0, {}},
    {"mode keywords compare leading characters",
     {"-m", "udpx", "-m", "uart", "-m", "audiofile", "-m", "uartx", "-h"},
     "-m udp\n-m uart\n-m audio\n-m uart\n" + kHelp + "-p 255.255.255.255\n" + kExit, 0, {}},
    {"interface type", {"-t", "saix", "-t", "i2s", "-t", "i2s-left", "-h"}, "-t sai\n-t i2s\n-t i2s\n" + kHelp + kExit,
     0, {}},
    {"baud with automatic base", {"-b", "0x1C200", "-b", "0100", "-b", "0X1c200", "-b", "4294967295", "-h"},
     "-b 115200\n-b 64\n-b 115200\n-b -1\n" + kHelp + kExit, 0, {}},
    {"silent options", {"-r", "-c", "-a", "x", "-v", "y", "-l", "-h"}, "-r 1\n" + kHelp + kExit, 0, {}},
    // The ignored options take the next word whatever it is: the user is
    // told which option word they took.
    // COM3 is then a word no option takes: the command line is refused.
    {"ignored option swallows an option word", {"-v", "-p", "COM3", "-h"}, kHelp + kExit, 2, {},
     "\"-p\" was taken by -v, not read as an option"},
    {"ignored option swallows a long option", {"-a", "--version", "-h"}, kHelp + kExit, 0, {},
     "\"--version\" was taken by -a"},
    {"unknown letter", {"-z", "-h"}, "Unknown\n" + kHelp + kExit, 2, {}, "-z: not taken: no such option; accepted: -p PORT"},
    {"missing argument", {"-h", "-p"}, kHelp + "Unknown\n" + kExit, 2, {}, "-p: not taken: it needs its value: -p PORT"},
    {"joined arguments", {"-pCOM9", "-fimg.bin", "-hb", "57600"}, "-p COM9\n-f img.bin\n" + kHelp + "-b 57600\n" + kExit, 0, {}},
    {"a word no option takes is refused wherever it stands", {"word", "-h", "other", "-p", "x", "last"},
     kHelp + "-p x\n" + kExit, 2, {}, "\"word\": not taken: no option takes it"},
    {"a word no option takes is refused in POSIX order too", {"word", "-h", "other", "-p", "x"},
     kHelp + "-p x\n" + kExit, 2, {"POSIXLY_CORRECT=1"}, "\"word\": not taken: no option takes it"},
    {"127 characters are kept", {"-p", k127, "-h"}, "-p " + k127 + "\n" + kHelp + kExit, 0, {}},
    {"128 characters are cut and refused", {"-p", k128, "-h"}, "-p " + k128.substr(0, 127) + "\n" + kHelp + kExit, 2, {},
     "more than 127"},
    {"4096 characters: no job runs on the cut name", {"-f", k4096, "-p", "x"},
     "-f " + k4096.substr(0, 127) + "\n-p x\n" + kExit, 2, {}, "more than 127"},
    {"a lone word is refused: no job runs", {"word"}, kExit, 2, {}, "\"word\": not taken"},
    {"the download without its options runs and says what is missing", {"-c"},
     "\n-p port empty\n-f file empty\n" + kExit, 1, {}},
    {"udp download without a file", {"-m", "udp"}, "-m udp\n-p 255.255.255.255\n\n-f file empty\n" + kExit, 1, {}},
  };
  // clang-format on
}

// GoogleTest finds this by argument-dependent lookup and shows the row's name in failure messages;
// without it the struct would be printed as raw bytes.
static void PrintTo(const OptionCase &c, std::ostream *os)
{
  *os << c.name;
}

class Options : public testing::TestWithParam<OptionCase>
{
};

TEST_P(Options, EchoHelpAndExitStatus)
{
  const OptionCase        &c    = GetParam();
  // The program path goes first, as argv[0]; the row's words follow it in order.
  std::vector<std::string> argv = {loaderPath()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  proc_opts_t opts;
  opts.env = c.env;

  // The limit is in milliseconds, so a loader that hangs fails its row after ten seconds instead
  // of blocking the suite.
  proc_result_t r = procRun(argv, 10000, opts);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, kBanner + c.out);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.status == 2)
  {
    // Counting newlines checks both sides at once: a silent refusal gives 0 and a repeated message
    // gives 2 or more.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line says why: " << r.err;
  }
  if (!c.err_has.empty())
  {
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
  else
  {
    EXPECT_EQ(r.err.find("was taken by"), std::string::npos) << "an option's own value is no swallowed word: " << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Options, testing::ValuesIn(optionCases()),
                         [](const testing::TestParamInfo<OptionCase> &info) {
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name, so "help first, later options" becomes
                           // "help_first__later_options". Row names must still differ after this
                           // replacement, as duplicate test names are rejected.
                           std::string n;
                           for (const char *p = info.param.name; *p; p++)
                           {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             n += isalnum((unsigned char)*p) ? *p : '_';
                           }
                           return n;
                         });

// Looks only for the option letter, so the wording of the message may change without breaking this
// test.
TEST(OptionsDiagnostics, UnknownOptionGetsPlatformDiagnosticOnErrorStream)
{
  proc_result_t r = procRun({loaderPath(), "-z", "-h"}, 10000);
  EXPECT_NE(r.err.find("z"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("invalid"), std::string::npos) << "diagnostics stay off standard output";
}

// Long options: machine-readable ones print no banner, echoes or closing
// lines; a long option that is not known is refused, so a run never goes
// ahead without what was asked for.
struct LongCase
{
  // Used in failure messages and, with punctuation replaced, as the test name. Rows of longCases
  // need distinct names; refusedWordCases may repeat one because its suite puts the row index in
  // front.
  const char              *name;
  std::vector<std::string> args;
  std::string              out;  // whole standard output
  int                      status;
  // It has no default here, so each row states it. An empty string makes checkWholeRun skip
  // standard error altogether.
  std::string              err_has;  // a piece of standard error, "" for none expected
};

// Only short options are echoed, so a refused long option shows up in the status and on standard
// error. Rows with --info expect no standard output at all, even when refused. The limits are
// tested from just outside: 15 and 1025 for the block size, and 0xFFFFFFF0 plus 0x20, which gives
// 0x100000010 and no longer fits in 32 bits. The block size 0x100 would be 256 and in range, but
// is refused because this option takes no hexadecimal, unlike -b.
static std::vector<LongCase> longCases(void)
{
  // Kept apart from kBanner because --version ends after one newline, with no empty line after it.
  const std::string version = "zorv-ovik-loader V231213R1\n";
  // clang-format off
  return {
    {"version alone", {"--version"}, version, 0, ""},
    {"version wins over a job", {"-p", "x", "--version", "-f", "y"}, version, 0, ""},
    {"unknown long option", {"--verison", "-p", "x", "-f", "y"},
     kBanner + "Unknown\n-p x\n-f y\n" + kExit, 2, "--verison: not taken"},
    {"long option lacking its argument is refused like an unknown one", {"-p", "x", "--help=3"},
     kBanner + "-p x\nUnknown\n" + kExit, 2, "not taken"},
    // "-" is standard error for a trace; a report is refused there rather
    // than written to a file named "-".
    {"report to standard error is refused", {"-p", "x", "-f", "y", "--report", "-"},
     kBanner + "-p x\n-f y\n" + kExit, 2, "--report -: a report goes to a file"},
    // The jobs that look at a board, and the download's own options: what
    // does not go together is refused before anything opens.
    {"read-raw without its length", {"-p", "x", "--read", "o.bin", "--read-raw", "0"},
     kBanner + "-p x\n" + kExit, 2, "--read-raw 0 (missing): not taken"},
    {"read-raw past 32 bits", {"-p", "x", "--read", "o.bin", "--read-raw", "0xFFFFFFF0", "0x20"},
     kBanner + "-p x\n" + kExit, 2, "--read-raw 0xFFFFFFF0 0x20: not taken"},
    {"read-raw of nothing", {"-p", "x", "--read", "o.bin", "--read-raw", "16", "0"},
     kBanner + "-p x\n" + kExit, 2, "--read-raw 16 0: not taken"},
    {"read-raw without read", {"-p", "x", "--read-raw", "0", "16"},
     kBanner + "-p x\n" + kExit, 2, "--read-raw names the range that --read FILE saves"},
    {"info and compare are two jobs", {"-p", "x", "--info", "--compare", "y"}, "", 2, "three jobs: give one"},
    {"a read takes no image", {"-p", "x", "-f", "y", "--read", "o.bin"},
     kBanner + "-p x\n-f y\n" + kExit, 2, "--read is a job of its own: -f is not taken with it"},
    {"a compare writes nothing", {"-p", "x", "--compare", "y", "--skip-same"},
     kBanner + "-p x\n" + kExit, 2, "--compare is a job of its own: --skip-same is not taken with it"},
    {"read-back belongs to a download", {"-m", "audio", "-p", "x", "-f", "y", "--read-back"},
     kBanner + "-m audio\n-p x\n-f y\n" + kExit, 2, "--read-back belongs to a download"},
    // The block size: bytes from 16 to 1024, for a download only.
    {"block size below 16", {"-p", "x", "-f", "y", "--block-size", "15"},
     kBanner + "-p x\n-f y\n" + kExit, 2, "--block-size 15: not taken: a number of bytes from 16 to 1024"},
    {"block size above 1024", {"-p", "x", "-f", "y", "--block-size", "1025"},
     kBanner + "-p x\n-f y\n" + kExit, 2, "--block-size 1025: not taken"},
    {"block size in hexadecimal", {"-p", "x", "-f", "y", "--block-size", "0x100"},
     kBanner + "-p x\n-f y\n" + kExit, 2, "--block-size 0x100: not taken"},
    {"block size with a unit", {"-p", "x", "-f", "y", "--block-size", "1k"},
     kBanner + "-p x\n-f y\n" + kExit, 2, "--block-size 1k: not taken"},
    {"block size empty", {"-p", "x", "-f", "y", "--block-size="},
     kBanner + "-p x\n-f y\n" + kExit, 2, "--block-size : not taken"},
    {"block size of a stream", {"-m", "audio", "-p", "x", "-f", "y", "--block-size", "512"},
     kBanner + "-m audio\n-p x\n-f y\n" + kExit, 2, "--block-size belongs to a download: it is not taken with -m audio"},
    {"block size of a look", {"-p", "x", "--info", "--block-size", "512"}, "", 2,
     "--info is a job of its own: --block-size is not taken with it"},
  };
  // clang-format on
}

// Serves both suites that take LongCase rows.
static void PrintTo(const LongCase &c, std::ostream *os)
{
  *os << c.name;
}

class LongOptions : public testing::TestWithParam<LongCase>
{
};

// Shared by the long-option and refused-word suites. It compares the whole standard output, banner
// included, so any extra line from a job that should not have run fails the row. The ASSERT
// returns from this helper only, not from the calling test, so a check added after the call would
// still run following a timeout.
static void checkWholeRun(const LongCase &c)
{
  std::vector<std::string> argv = {loaderPath()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());

  proc_result_t r = procRun(argv, 10000);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (!c.err_has.empty())
  {
    // A substring match, so a row can name just the part of the message that matters to it.
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
}

TEST_P(LongOptions, OutputAndStatus)
{
  checkWholeRun(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, LongOptions, testing::ValuesIn(longCases()),
                         [](const testing::TestParamInfo<LongCase> &info) {
                           std::string n;
                           for (const char *p = info.param.name; *p; p++)
                           {
                             n += isalnum((unsigned char)*p) ? *p : '_';
                           }
                           return n;
                         });

// A word -m, -t or -b does not take is refused while the options are
// parsed: a typo never picks another mode, interface or rate, and no job
// runs (a mistyped "-m audio" used to flash the WAV file). Accepted words
// keep their echo; a refused one has none.
static std::vector<LongCase> refusedWordCases(void)
{
  // These lists are matched literally, order included, so adding a mode to the loader means
  // changing this text too.
  const std::string modes = "accepted: udp, audio, uart";
  const std::string types = "accepted: i2s, sai";
  const std::string rates = "accepted: a whole number above 0";
  // The echo of the two options that surround the refused word. Since a refused word has no echo,
  // the same text fits the rows for -m, -t and -b.
  const std::string job   = "-p x\n-f y\n";
  // clang-format off
  std::vector<LongCase> cases = {
    {"mode missing a letter", {"-m", "adio", "-p", "x", "-f", "y"}, kBanner + job + kExit, 2, "-m \"adio\" not taken; " + modes},
    {"mode in capitals", {"-m", "UDP", "-p", "x", "-f", "y"}, kBanner + job + kExit, 2, "-m \"UDP\" not taken; " + modes},
    {"mode cut short", {"-m", "ud", "-p", "x", "-f", "y"}, kBanner + job + kExit, 2, "-m \"ud\" not taken"},
    {"mode of another tool", {"-m", "serial", "-p", "x", "-f", "y"}, kBanner + job + kExit, 2, "-m \"serial\""},
    {"refused mode beside an accepted one", {"-m", "udp", "-m", "adio", "-f", "y"},
     kBanner + "-m udp\n-f y\n-p 255.255.255.255\n" + kExit, 2, modes},
    {"refused mode with help", {"-m", "adio", "-h"}, kBanner + kHelp + kExit, 2, modes},
    {"interface type", {"-t", "xyz", "-p", "x", "-f", "y"}, kBanner + job + kExit, 2, "-t \"xyz\" not taken; " + types},
    {"interface type in capitals", {"-t", "I2S", "-p", "x", "-f", "y"}, kBanner + job + kExit, 2, types},
  };
  // clang-format on
  // Rates: a letter for a digit, a unit, nothing after 0x, a digit octal
  // has not, 0, signs, blanks, more than 32 bits.
  for (const char *baud : {"11520O", "115200x", "9600baud", "fast", "0", "00", "0x", "08", "", "-9600", "+9600",
                           " 9600", "4294967296"})
  {
    // The word is quoted in the expected message, so an empty one reads -b "" and a leading blank
    // stays visible. The last value, 4294967296, is one more than the largest rate that
    // optionCases accepts. The "08" row fails because a leading 0 selects octal.
    cases.push_back({"rate", {"-p", "x", "-b", baud, "-f", "y"}, kBanner + job + kExit, 2, std::string("-b \"") + baud + "\" not taken; " + rates});
  }
  return cases;
}

class RefusedWords : public testing::TestWithParam<LongCase>
{
};

// That no job ran is seen from the output: the exit lines must follow the echoes or help directly,
// leaving no room for a job's own text, and the status must be 2.
TEST_P(RefusedWords, NoJobRuns)
{
  checkWholeRun(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedWords, testing::ValuesIn(refusedWordCases()),
                         [](const testing::TestParamInfo<LongCase> &info) {
                           // The index keeps names unique: the rate rows all share one name and
                           // follow eight others, so they become 8_rate, 9_rate and so on.
                           std::string n = std::to_string(info.index) + "_";
                           for (const char *p = info.param.name; *p; p++)
                           {
                             n += isalnum((unsigned char)*p) ? *p : '_';
                           }
                           return n;
                         });

TEST(LongOptionsHelp, ShortHelpThenOneLinePerLongOption)
{
  proc_result_t r = procRun({loaderPath(), "--help"}, 10000);
  ASSERT_EQ(r.status, 0);
  // This has to be an ASSERT: the substr below throws if the output is shorter than the short
  // help, and a passing comparison here rules that out.
  ASSERT_EQ(r.out.substr(0, kHelp.size()), kHelp) << "no banner, the short options' help first";
  std::string          rest = r.out.substr(kHelp.size());
  uint32_t             count;
  // The expected options come from the table itself, so a new long option is covered without
  // editing this test.
  const ap_long_opt_t *p_tbl = apLongTable(&count);
  size_t               lines = 0;
  // The pos++ steps past the newline just found; without it find would return the same position
  // forever.
  for (size_t pos = 0; (pos = rest.find('\n', pos)) != std::string::npos; pos++)
  {
    lines++;
  }
  // The last lines name the kinds of file -f takes and the exit statuses.
  EXPECT_EQ(lines, count + 2) << rest;
  // Spells out the meaning of the exit statuses that the tables above rely on: 1 for a job that
  // failed, 2 for a refused command line.
  EXPECT_NE(rest.find("            exit status: 0 done, 1 the job failed, 2 the command line was refused, 130 Ctrl-C\n"),
            std::string::npos)
    << rest;
  EXPECT_NE(rest.find("-f takes a raw image (version record at offset 1024), ELF, Intel HEX or S-record\n"),
            std::string::npos)
    << rest;
  // Names and help texts are looked for anywhere in the remaining text, so the order of the lines
  // is not checked. Together with the line count, this means each table entry's help has to fit on
  // a single line.
  for (uint32_t i = 0; i < count; i++)
  {
    EXPECT_NE(rest.find(std::string("--") + p_tbl[i].name), std::string::npos) << p_tbl[i].name;
    EXPECT_NE(rest.find(p_tbl[i].help), std::string::npos) << p_tbl[i].name;
  }
}
