// The progress lines of the write, a read and the stream, through the real
// tool: on a terminal (a pseudo-terminal as standard output) they go on with
// the bytes done and total, the rate and the time left, and what the
// terminal finally shows is what a pipe's transcript shows; on a pipe they
// are exactly the transcript's own lines.
#include <map>
#include <regex>

#include "ap_progress.h"
#include "audio_run.h"
#include "download_e2e.h"

namespace {

#define PROGRESS_RUN_TIMEOUT_MS 60000

// What a terminal shows of a program's bytes: "\r" goes back to the line's
// start and what follows overwrites it.
std::vector<std::string> screenOf(const std::string &out)
{
  std::vector<std::string> lines;
  std::string              line;
  size_t                   col = 0;

  for (char ch : out)
  {
    if (ch == '\r')
    {
      col = 0;
    }
    else if (ch == '\n')
    {
      lines.push_back(line);
      line.clear();
      col = 0;
    }
    else
    {
      if (col < line.size())
      {
        line[col] = ch;
      }
      else
      {
        line += ch;
      }
      col++;
    }
  }
  lines.push_back(line);
  // Blanks at a line's end are not seen.
  for (std::string &l : lines)
  {
    l.erase(l.find_last_not_of(' ') + 1);
  }
  return lines;
}

// The parts of the output that end in "\r": the progress lines as written.
std::vector<std::string> progressParts(const std::string &out)
{
  std::vector<std::string> parts;
  size_t                   start = 0;

  for (size_t i = 0; i < out.size(); i++)
  {
    if (out[i] == '\n')
    {
      start = i + 1;
    }
    else if (out[i] == '\r')
    {
      parts.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// What differs between two runs: file names, times, rates, the room a
// stream was given.
std::string maskFigures(const std::string &out)
{
  std::string masked = std::regex_replace(out, std::regex(R"(/tmp/[^ \n\r]*)"), "{FILE}");
  return std::regex_replace(masked, std::regex(R"(\d+)"), "#");
}

struct progress_case_t
{
  const char              *name;
  std::vector<std::string> sim_args;
  std::vector<std::string> words;  // {PORT}, {IMAGE}, {WAV}, {OUT} as in the JSON tests
  const char              *text;   // the job's own progress text, as a regular expression
};

void PrintTo(const progress_case_t &c, std::ostream *os)
{
  *os << c.name;
}

const std::string kImage = [] {
  image_spec_t spec;
  spec.length = 20000;
  return imageMake(spec);
}();

// clang-format off
const std::vector<progress_case_t> kCases = {
  {"Write", {"--answer-delay-ms", "2"}, {"-p", "{PORT}", "-f", "{IMAGE}"}, R"(firm write : \d+%)"},
  {"Read", {"--answer-delay-ms", "2", "--flash-in", "{AREA}"}, {"-p", "{PORT}", "-b", "921600", "--read", "{OUT}"},
   R"(firm read  : \d+%)"},
  {"Stream", {}, {"-m", "audio", "-p", "{PORT}", "-b", "115200", "-f", "{WAV}"},
   R"(Play          : \d+\.\d\d%, \d+   )"},
};
// clang-format on

proc_result_t runProgress(const progress_case_t &c, unsigned short cols)
{
  static int                         count = 0;
  std::string                        tag   = std::string(c.name) + "-" + std::to_string(cols) + "-" + std::to_string(count++);
  devsim_t                           sim;
  std::map<std::string, std::string> fill = {
    {"{IMAGE}", writeTempFile("fw-" + tag + ".bin", kImage)},
    {"{AREA}", writeTempFile("area-" + tag + ".bin", downFlashArea(kImage))},
    {"{WAV}", writeTempFile("tone-" + tag + ".wav", audio_e2e::makeRawWav(2, 16000, 64000))},
    {"{OUT}", tempDir() + "/read-" + tag + ".bin"},
  };
  auto fillIn = [&](std::vector<std::string> words) {
    for (std::string &w : words)
    {
      for (const auto &f : fill)
      {
        w = w == f.first ? f.second : w;
      }
    }
    return words;
  };
  std::vector<std::string> sim_args = downSimVersionArgs();
  std::vector<std::string> own      = fillIn(c.sim_args);
  sim_args.insert(sim_args.end(), own.begin(), own.end());
  EXPECT_TRUE(devsimStart(&sim, DEVSIM_PTY, sim_args));
  fill["{PORT}"]                 = sim.endpoint;
  std::vector<std::string> argv  = {loaderPath()};
  std::vector<std::string> words = fillIn(c.words);
  argv.insert(argv.end(), words.begin(), words.end());
  proc_opts_t opts;
  opts.stdin_null      = true;
  opts.stdout_pty_cols = cols;
  proc_result_t res    = procRun(argv, PROGRESS_RUN_TIMEOUT_MS, opts);
  devsimStop(&sim);
  // The endpoint differs between runs.
  for (size_t at; (at = res.out.find(sim.endpoint)) != std::string::npos;)
  {
    res.out.replace(at, sim.endpoint.size(), "{PORT}");
  }
  return res;
}

class Progress : public ::testing::TestWithParam<progress_case_t>
{
};

// On a pipe every progress line is the job's text and nothing else.
TEST_P(Progress, PipeHasTheTranscriptsOwnLines)
{
  const progress_case_t &c   = GetParam();
  proc_result_t          res = runProgress(c, 0);

  ASSERT_EQ(res.status, 0) << res.err;
  std::vector<std::string> parts = progressParts(res.out);
  ASSERT_FALSE(parts.empty()) << res.out;
  for (const std::string &part : parts)
  {
    EXPECT_TRUE(std::regex_match(part, std::regex(c.text))) << "[" << part << "]";
  }
}

// On a terminal the line goes on with the figures, and once the job's next
// line is written the screen is the pipe's: nothing of the figures is left.
TEST_P(Progress, TerminalAddsTheFiguresAndLeavesThePipesScreen)
{
  const progress_case_t &c    = GetParam();
  proc_result_t          pipe = runProgress(c, 0);
  proc_result_t          term = runProgress(c, 120);

  ASSERT_EQ(pipe.status, 0) << pipe.err;
  ASSERT_EQ(term.status, 0) << term.err;
  std::string figures = std::string("(") + c.text + R"()  \d+(\.\d)? (B|KiB|MiB) of \d+\.\d KiB  )" +
                        R"(\d+(\.\d)? (B|KiB|MiB)/s  (\d+:\d\d|-:--) left *)";
  std::vector<std::string> parts = progressParts(term.out);
  size_t                   with  = 0;
  for (const std::string &part : parts)
  {
    // The blanking before the next line rewrites the job's text alone.
    if (std::regex_match(part, std::regex(figures)))
    {
      with++;
    }
    else
    {
      EXPECT_TRUE(std::regex_match(part, std::regex(std::string("(") + c.text + ") *"))) << "[" << part << "]";
    }
  }
  EXPECT_GT(with, 0u) << term.out;
  EXPECT_EQ(screenOf(maskFigures(term.out)), screenOf(maskFigures(pipe.out)));
  EXPECT_EQ(term.err, pipe.err);
}

// A terminal too narrow for the figures gets the job's text alone.
TEST_P(Progress, NarrowTerminalKeepsLinesWithinItsWidth)
{
  const progress_case_t &c   = GetParam();
  proc_result_t          res = runProgress(c, 40);

  ASSERT_EQ(res.status, 0) << res.err;
  for (const std::string &part : progressParts(res.out))
  {
    EXPECT_LT(part.size(), 40u) << "[" << part << "]";
  }
}

INSTANTIATE_TEST_SUITE_P(Job, Progress, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<progress_case_t> &info) { return info.param.name; });

// The figures themselves: units, the rate since the start, the time left
// rounded up, unknown while nothing has been timed.
TEST(ProgressFigures, SayDoneTotalRateAndTimeLeft)
{
  struct
  {
    uint64_t    done, total, bytes, us;
    const char *text;
  } rows[] = {
    {0, 65536, 0, 0, "  0 B of 64.0 KiB  0 B/s  -:-- left"},
    {32768, 65536, 32768, 1000000, "  32.0 KiB of 64.0 KiB  32.0 KiB/s  0:01 left"},
    {1000, 4000000, 1000, 1000000, "  1000 B of 3.8 MiB  1000 B/s  66:39 left"},
    {3ull << 30, 4ull << 30, 3ull << 30, 2000000, "  3.00 GiB of 4.00 GiB  1.50 GiB/s  0:01 left"},
  };
  for (const auto &row : rows)
  {
    char text[128];
    apProgressFigures(text, sizeof(text), row.done, row.total, row.bytes, row.us);
    EXPECT_STREQ(text, row.text);
  }
}

}  // namespace
