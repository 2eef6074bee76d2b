#include <getopt.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ap.h"
#include "ap_job.h"
#include "ap_long.h"
#include "capture.h"

// The words that give each option of the job rows on a command line. A new
// option of the rows needs its words here.
static const std::map<std::string, std::vector<std::string>> kGive = {
  {"--help", {"--help"}},
  {"--version", {"--version"}},
  {"-m audio", {"-m", "audio"}},
  {"-m udp", {"-m", "udp"}},
  {"--scan", {"--scan"}},
  {"--list-ports", {"--list-ports"}},
  {"--ledger-check", {"--ledger-check", "ledger.jsonl"}},
  {"--watch", {"--watch"}},
  {"--boards", {"--boards", "scan"}},
  {"--info", {"--info"}},
  {"--read", {"--read", "board.bin"}},
  {"--compare", {"--compare", "fw.bin"}},
  {"-f", {"-f", "fw.bin"}},
  {"--read-back", {"--read-back"}},
  {"--skip-same", {"--skip-same"}},
  {"--force", {"--force"}},
  {"--image-check", {"--image-check", "16:0x1234"}},
  {"--block-size", {"--block-size", "512"}},
  {"--read-raw", {"--read-raw", "0", "16"}},
  {"--count", {"--count", "2"}},
  {"--jobs", {"--jobs", "2"}},
  {"--log-dir", {"--log-dir", "logs"}},
  {"--trace", {"--trace", "trace.txt"}},
  {"--report", {"--report", "report.json"}},
  {"--ledger", {"--ledger", "ledger.jsonl"}},
  {"--json", {"--json"}},
  {"--jump", {"--jump"}},
  {"--erase", {"--erase"}},
  {"--yes", {"--yes"}},
  {"--erase-len", {"--erase-len", "4096"}},
  {"--confirm-boot", {"--confirm-boot=5"}},
  {"--dry-run", {"--dry-run"}},
  {"--after-reset", {"--after-reset", "rts"}},
  {"--reset", {"--reset", "dtr-rts"}},
  {"--reset-ms", {"--reset-ms", "50"}},
};

struct Parsed
{
  bool            is_run;
  const ap_job_t *p_job;
  std::string     err;
  std::string     words;
};

// The real parser over a command line of the options in opts (their
// checks included, no file made, nothing opened).
static Parsed parse(ap_job_opts_t opts)
{
  // An option that changes nothing (-c): a command line of no option still
  // runs the download rather than print the help.
  std::vector<std::string> words = {"zorv-ovik-loader", "-c"};
  std::vector<char *>      argv;
  Parsed                   parsed = {};

  for (uint32_t i = 0; i < AP_JOB_OPTS; i++)
  {
    if ((opts & AP_JOB_BIT(i)) != 0)
    {
      const std::vector<std::string> &give = kGive.at(apJobOptTable()[i].p_name);
      words.insert(words.end(), give.begin(), give.end());
    }
  }
  for (std::string &w : words)
  {
    argv.push_back(&w[0]);
    parsed.words += w + " ";
  }
  argv.push_back(nullptr);
  optind = 0;
  captureStdout([&] {
    parsed.err = captureStderr([&] {
      apPreParse((int)words.size(), argv.data());
      apInit();
      parsed.is_run = apGetOption((int)words.size(), argv.data());
    });
  });
  parsed.p_job = apJobOf(apGetArgOption());
  return parsed;
}

static ap_job_opts_t choosers(void)
{
  uint32_t        count;
  const ap_job_t *p_tbl = apJobTable(&count);
  ap_job_opts_t   opts  = 0;

  for (uint32_t i = 0; i < count; i++)
  {
    opts |= p_tbl[i].select;
  }
  return opts;
}

static ap_job_opts_t refused(const ap_job_t &job)
{
  ap_job_opts_t opts = 0;

  for (const ap_job_refuse_t &refuse : job.refuses)
  {
    opts |= refuse.opts;
  }
  return opts;
}

// What the row's refusal of the option says.
static ap_job_say_t refusedSay(const ap_job_t &job, uint32_t opt)
{
  for (const ap_job_refuse_t &refuse : job.refuses)
  {
    if ((refuse.opts & AP_JOB_BIT(opt)) != 0)
    {
      return refuse.say;
    }
  }
  return AP_JOB_SAYS;
}

static bool refusedLate(const ap_job_t &job, uint32_t opt)
{
  ap_job_say_t say = refusedSay(job, opt);

  return say >= AP_JOB_SAY_NO_REPORT && say != AP_JOB_SAYS;
}

// Every mix of the options that choose jobs either runs exactly one row,
// or is refused by a row's own refusal; no row is left out.
TEST(JobTable, EveryCommandLineChoosesOneJob)
{
  ap_job_opts_t all  = choosers();
  ap_job_opts_t opts = 0;

  // Each subset of all once, whatever bits its options have.
  do
  {
    Parsed p = parse(opts);
    SCOPED_TRACE(p.words);
    EXPECT_EQ(p.err.find("choose no one job"), std::string::npos) << p.err;
    if (p.is_run)
    {
      ASSERT_NE(p.p_job, nullptr);
      EXPECT_NE(p.p_job->run, nullptr);
      EXPECT_EQ(opts & p.p_job->select, p.p_job->select);
      if ((opts & AP_JOB_BIT(AP_JOB_OPT_BOARDS)) != 0)
      {
        ASSERT_NE(apJobEach(apGetArgOption()), nullptr);
      }
    }
    else if ((opts & (AP_JOB_BIT(AP_JOB_OPT_HELP) | AP_JOB_BIT(AP_JOB_OPT_VERSION))) != 0)
    {
      ASSERT_NE(p.p_job, nullptr);
      EXPECT_EQ(p.p_job->run, nullptr);
    }
    else
    {
      EXPECT_NE(p.err.find(": no job runs\n"), std::string::npos) << p.err;
    }
    opts = (opts - all) & all;
  } while (opts != 0);
}

// Each job takes, ignores or refuses each option that changes jobs, once,
// unless the option is taken only with one the job cannot have; and the
// rows speak only of options the parser knows.
TEST(JobTable, EveryJobDecidesEveryOption)
{
  uint32_t                count;
  const ap_job_t         *p_tbl  = apJobTable(&count);
  const ap_job_opt_row_t *p_opts = apJobOptTable();
  uint32_t                long_count;
  const ap_long_opt_t    *p_long = apLongTable(&long_count);

  for (uint32_t o = 0; o < AP_JOB_OPTS; o++)
  {
    std::string name  = p_opts[o].p_name;
    bool        known = name == "-f" || name == "-m audio" || name == "-m udp";
    for (uint32_t l = 0; l < long_count; l++)
    {
      known = known || name == std::string("--") + p_long[l].name;
    }
    EXPECT_TRUE(known) << name;
  }
  for (uint32_t j = 0; j < count; j++)
  {
    const ap_job_t &job = p_tbl[j];
    if (job.run == nullptr)
    {
      continue;
    }
    for (uint32_t o = 0; o < AP_JOB_OPTS; o++)
    {
      ap_job_opts_t bit   = AP_JOB_BIT(o);
      uint32_t      needs = p_opts[o].needs;
      int           says  = ((job.takes & bit) != 0) + ((job.ignores & bit) != 0) + ((refused(job) & bit) != 0) +
                 ((job.yields & bit) != 0);

      if ((choosers() & bit) != 0 || (job.select & bit) != 0)
      {
        EXPECT_LE(says, 1) << job.p_name << " and " << p_opts[o].p_name;
        continue;
      }
      if (needs != AP_JOB_OPTS && ((job.select | job.takes) & AP_JOB_BIT(needs)) == 0)
      {
        continue;  // its need is another job's
      }
      EXPECT_EQ(says, 1) << job.p_name << " says " << says << " times what it does with " << p_opts[o].p_name;
    }
  }
}

// What a row says of an option is what the parser does with the job's own
// options and that one (and what it is taken with).
TEST(JobTable, TheChecksDoWhatTheRowsSay)
{
  uint32_t                count;
  const ap_job_t         *p_tbl  = apJobTable(&count);
  const ap_job_opt_row_t *p_opts = apJobOptTable();

  for (uint32_t j = 0; j < count; j++)
  {
    const ap_job_t &job = p_tbl[j];
    if (job.run == nullptr)
    {
      continue;
    }
    Parsed alone = parse(job.select);
    EXPECT_TRUE(alone.is_run && alone.p_job == &job) << job.p_name << ": " << alone.err;
    for (uint32_t o = 0; o < AP_JOB_OPTS; o++)
    {
      ap_job_opts_t bit  = AP_JOB_BIT(o);
      ap_job_opts_t opts = job.select | bit;
      if ((job.select & bit) != 0 || ((job.takes | job.ignores | refused(job) | job.yields) & bit) == 0)
      {
        continue;
      }
      // Its need, and the need's own (--erase-len needs --erase, which needs --yes).
      for (uint32_t need = p_opts[o].needs;
           need != AP_JOB_OPTS && ((job.select | job.takes) & AP_JOB_BIT(need)) != 0 && (opts & AP_JOB_BIT(need)) == 0;
           need = p_opts[need].needs)
      {
        opts |= AP_JOB_BIT(need);
      }
      Parsed p = parse(opts);
      SCOPED_TRACE(p.words);
      if ((job.yields & bit) != 0)
      {
        EXPECT_TRUE(p.is_run) << p.err;
        EXPECT_NE(p.p_job, &job) << "a row chosen over an option it yields on";
      }
      else if ((refused(job) & bit) == 0 && !p.is_run && job.check != nullptr)
      {
        // Taken only beside another of the row's options, as its own
        // check says (--confirm-boot with --compare needs --jump).
        EXPECT_NE(p.err.find(p_opts[o].p_name), std::string::npos) << p.err;
        EXPECT_NE(p.err.find(": no job runs\n"), std::string::npos) << p.err;
      }
      else if ((refused(job) & bit) == 0)
      {
        EXPECT_TRUE(p.is_run) << p.err;
        EXPECT_EQ(p.p_job, &job);
      }
      else if (refusedLate(job, o))
      {
        const char *p_by;
        const char *p_ref;
        EXPECT_TRUE(p.is_run) << p.err;
        EXPECT_TRUE(apJobRefusal(apGetArgOption(), refusedSay(job, o), &p_by, &p_ref));
      }
      else
      {
        EXPECT_FALSE(p.is_run);
        EXPECT_NE(p.err.find(p_opts[o].p_name), std::string::npos) << p.err;
        EXPECT_NE(p.err.find(": no job runs\n"), std::string::npos) << p.err;
      }
    }
  }
}

static ap_job_opts_t bits(std::initializer_list<ap_job_opt_t> opts)
{
  ap_job_opts_t mask = 0;

  for (ap_job_opt_t opt : opts)
  {
    mask |= AP_JOB_BIT(opt);
  }
  return mask;
}

// Each kind of refusal word for word, and the one told when a command line
// has several: the first kind in order, then the first job, then the first
// option of it.
TEST(JobTable, TheFirstRefusalIsTold)
{
  struct
  {
    ap_job_opts_t opts;
    const char   *err;
  } cases[] = {
    {bits({AP_JOB_OPT_INFO, AP_JOB_OPT_COMPARE, AP_JOB_OPT_READ_RAW}),
     "--info, --read and --compare are three jobs: give one: no job runs\n"},
    {bits({AP_JOB_OPT_INFO, AP_JOB_OPT_READ_RAW, AP_JOB_OPT_FILE}),
     "--read-raw names the range that --read FILE saves: give --read: no job runs\n"},
    {bits({AP_JOB_OPT_INFO, AP_JOB_OPT_READ_BACK, AP_JOB_OPT_SCAN, AP_JOB_OPT_JOBS}),
     "--info is a job of its own: --scan is not taken with it: no job runs\n"},
    {bits({AP_JOB_OPT_COMPARE, AP_JOB_OPT_FORCE, AP_JOB_OPT_SKIP_SAME}),
     "--compare is a job of its own: --skip-same is not taken with it: no job runs\n"},
    {bits({AP_JOB_OPT_LIST_PORTS, AP_JOB_OPT_SCAN, AP_JOB_OPT_AUDIO, AP_JOB_OPT_IMAGE_CHECK, AP_JOB_OPT_SKIP_SAME}),
     "--skip-same belongs to a download: it is not taken with -m audio: no job runs\n"},
    {bits({AP_JOB_OPT_BOARDS, AP_JOB_OPT_LIST_PORTS, AP_JOB_OPT_SCAN, AP_JOB_OPT_IMAGE_CHECK}),
     "--image-check checks a firmware image: it is not taken with --scan: no job runs\n"},
    {bits({AP_JOB_OPT_LOG_DIR, AP_JOB_OPT_JOBS, AP_JOB_OPT_TRACE}), "--jobs is taken with --boards only: no job runs\n"},
    {bits({AP_JOB_OPT_BOARDS, AP_JOB_OPT_LIST_PORTS, AP_JOB_OPT_AUDIO, AP_JOB_OPT_JOBS}),
     "--boards and --list-ports are two jobs: give one: no job runs\n"},
    {bits({AP_JOB_OPT_BOARDS, AP_JOB_OPT_AUDIO, AP_JOB_OPT_REPORT}),
     "--boards flashes firmware: -m audio is not taken with it: no job runs\n"},
    {bits({AP_JOB_OPT_BOARDS, AP_JOB_OPT_INFO, AP_JOB_OPT_REPORT, AP_JOB_OPT_TRACE}),
     "--boards and --trace: each board's report goes to the log folder beside boards.json: no job runs\n"},
    // The station's: its own, and those of --boards, given with it.
    {bits({AP_JOB_OPT_WATCH, AP_JOB_OPT_COUNT, AP_JOB_OPT_IMAGE_CHECK, AP_JOB_OPT_SCAN}),
     "--watch watches the slots --boards LIST names: give --boards: no job runs\n"},
    {bits({AP_JOB_OPT_BOARDS, AP_JOB_OPT_COUNT, AP_JOB_OPT_JOBS}), "--count is taken with --watch only: no job runs\n"},
    {bits({AP_JOB_OPT_BOARDS, AP_JOB_OPT_WATCH, AP_JOB_OPT_JOBS, AP_JOB_OPT_UDP, AP_JOB_OPT_TRACE}),
     "--jobs is not taken with --watch: each slot flashes its own board: no job runs\n"},
    {bits({AP_JOB_OPT_BOARDS, AP_JOB_OPT_WATCH, AP_JOB_OPT_UDP, AP_JOB_OPT_AUDIO}),
     "--watch flashes boards as their serial ports appear: -m udp is not taken with it: no job runs\n"},
    {bits({AP_JOB_OPT_BOARDS, AP_JOB_OPT_WATCH, AP_JOB_OPT_SCAN}),
     "--boards and --scan are two jobs: give one: no job runs\n"},
    {bits({AP_JOB_OPT_BOARDS, AP_JOB_OPT_WATCH, AP_JOB_OPT_COUNT, AP_JOB_OPT_REPORT}),
     "--boards and --report: each board's report goes to the log folder beside boards.json: no job runs\n"},
    {bits({AP_JOB_OPT_LEDGER_CHECK, AP_JOB_OPT_LEDGER, AP_JOB_OPT_BOARDS, AP_JOB_OPT_WATCH}),
     "--ledger-check is a job of its own: --boards is not taken with it: no job runs\n"},
    {bits({AP_JOB_OPT_LEDGER_CHECK, AP_JOB_OPT_FILE, AP_JOB_OPT_INFO}),
     "--info is a job of its own: -f is not taken with it: no job runs\n"},
  };

  for (const auto &c : cases)
  {
    Parsed p = parse(c.opts);
    EXPECT_FALSE(p.is_run) << p.words;
    EXPECT_EQ(p.err, c.err) << p.words;
  }
  // Told once the files are made, by the first listing given.
  parse(bits({AP_JOB_OPT_LIST_PORTS, AP_JOB_OPT_SCAN, AP_JOB_OPT_REPORT}));
  const char *p_job = nullptr;
  const char *p_ref = nullptr;
  ASSERT_TRUE(apJobRefusal(apGetArgOption(), AP_JOB_SAY_NO_REPORT, &p_job, &p_ref));
  EXPECT_STREQ(p_job, "--scan");
  EXPECT_STREQ(p_ref, "--report");
  parse(bits({AP_JOB_OPT_LIST_PORTS, AP_JOB_OPT_SCAN, AP_JOB_OPT_LEDGER}));
  ASSERT_TRUE(apJobRefusal(apGetArgOption(), AP_JOB_SAY_NO_LEDGER, &p_job, &p_ref));
  EXPECT_STREQ(p_job, "--scan");
  EXPECT_STREQ(p_ref, "--ledger");
  EXPECT_FALSE(apJobRefusal(apGetArgOption(), AP_JOB_SAY_NO_REPORT, &p_job, &p_ref));
}
