#include "ap_job.h"

#include <stdio.h>

#include "ap_control.h"
#include "ap_down.h"
#include "ap_ledger.h"
#include "ap_long.h"
#include "ap_look.h"
#include "ap_ports.h"
#include "audio.h"
#include "boards.h"
#include "scan.h"

#define OPT(name)  AP_JOB_BIT(AP_JOB_OPT_##name)
#define STEP(name) REPORT_STEP_BIT(REPORT_##name)

// clang-format off
static const ap_job_opt_row_t ap_job_opt_tbl[AP_JOB_OPTS] = {
  {"--help",        [](const arg_option_t *p) { return p->is_help; },                         AP_JOB_OPTS, AP_JOB_SAYS},
  {"--version",     [](const arg_option_t *p) { return p->is_version; },                      AP_JOB_OPTS, AP_JOB_SAYS},
  {"-m audio",      [](const arg_option_t *p) { return p->is_audio; },                        AP_JOB_OPTS, AP_JOB_SAYS},
  {"-m udp",        [](const arg_option_t *p) { return p->is_udp; },                          AP_JOB_OPTS, AP_JOB_SAYS},
  {"--scan",        [](const arg_option_t *p) { return p->is_scan; },                         AP_JOB_OPTS, AP_JOB_SAYS},
  {"--list-ports",  [](const arg_option_t *p) { return p->is_list_ports; },                   AP_JOB_OPTS, AP_JOB_SAYS},
  {"--ledger-check", [](const arg_option_t *p) { return p->p_ledger_check != nullptr; },      AP_JOB_OPTS, AP_JOB_SAYS},
  {"--watch",       [](const arg_option_t *p) { return p->is_watch; },           AP_JOB_OPT_BOARDS, AP_JOB_SAY_WATCH_SLOTS},
  {"--boards",      [](const arg_option_t *p) { return p->p_boards != nullptr; },             AP_JOB_OPTS, AP_JOB_SAYS},
  {"--info",        [](const arg_option_t *p) { return p->is_info; },                         AP_JOB_OPTS, AP_JOB_SAYS},
  {"--read",        [](const arg_option_t *p) { return p->p_read != nullptr; },               AP_JOB_OPTS, AP_JOB_SAYS},
  {"--compare",     [](const arg_option_t *p) { return p->p_compare != nullptr; },            AP_JOB_OPTS, AP_JOB_SAYS},
  {"-f",            [](const arg_option_t *p) { return (p->arg_bits & ARG_OPTION_FILE) != 0; }, AP_JOB_OPTS, AP_JOB_SAYS},
  {"--read-back",   [](const arg_option_t *p) { return p->is_read_back; },                    AP_JOB_OPTS, AP_JOB_SAYS},
  {"--skip-same",   [](const arg_option_t *p) { return p->is_skip_same; },                    AP_JOB_OPTS, AP_JOB_SAYS},
  {"--force",       [](const arg_option_t *p) { return p->is_force; },                        AP_JOB_OPTS, AP_JOB_SAYS},
  {"--image-check", [](const arg_option_t *p) { return p->has_image_check; },                 AP_JOB_OPTS, AP_JOB_SAYS},
  {"--block-size",  [](const arg_option_t *p) { return p->block_size != 0; },                 AP_JOB_OPTS, AP_JOB_SAYS},
  {"--read-raw",    [](const arg_option_t *p) { return p->has_read_raw; },       AP_JOB_OPT_READ,   AP_JOB_SAY_READ_RAW},
  {"--count",       [](const arg_option_t *p) { return p->count != 0; },         AP_JOB_OPT_WATCH,  AP_JOB_SAY_BOARDS_ONLY},
  {"--jobs",        [](const arg_option_t *p) { return p->jobs != 0; },          AP_JOB_OPT_BOARDS, AP_JOB_SAY_BOARDS_ONLY},
  {"--log-dir",     [](const arg_option_t *p) { return p->p_log_dir != nullptr; }, AP_JOB_OPT_BOARDS, AP_JOB_SAY_BOARDS_ONLY},
  {"--trace",       [](const arg_option_t *p) { return p->p_trace != nullptr; },              AP_JOB_OPTS, AP_JOB_SAYS},
  {"--report",      [](const arg_option_t *p) { return p->p_report != nullptr; },             AP_JOB_OPTS, AP_JOB_SAYS},
  {"--ledger",      [](const arg_option_t *p) { return p->p_ledger != nullptr; },             AP_JOB_OPTS, AP_JOB_SAYS},
  {"--json",        [](const arg_option_t *p) { return p->is_json; },                         AP_JOB_OPTS, AP_JOB_SAYS},
  {"--jump",        [](const arg_option_t *p) { return p->control.is_jump; },                 AP_JOB_OPTS, AP_JOB_SAYS},
  {"--erase",       [](const arg_option_t *p) { return p->control.is_erase; },     AP_JOB_OPT_YES, AP_JOB_SAY_YES},
  {"--yes",         [](const arg_option_t *p) { return p->control.is_yes; },     AP_JOB_OPT_ERASE, AP_JOB_SAY_TAKEN_WITH},
  {"--erase-len",   [](const arg_option_t *p) { return p->control.erase_len != 0; }, AP_JOB_OPT_ERASE, AP_JOB_SAY_TAKEN_WITH},
  {"--confirm-boot", [](const arg_option_t *p) { return p->control.confirm_boot_s != 0; },    AP_JOB_OPTS, AP_JOB_SAYS},
  {"--dry-run",     [](const arg_option_t *p) { return p->control.is_dry_run; },              AP_JOB_OPTS, AP_JOB_SAYS},
  {"--after-reset", [](const arg_option_t *p) { return p->control.after_reset.line != AP_LINE_NONE; }, AP_JOB_OPTS,
   AP_JOB_SAYS},
  {"--reset",       [](const arg_option_t *p) {
     return p->control.reset.line != AP_LINE_NONE || p->control.after_reset.line != AP_LINE_NONE; }, AP_JOB_OPTS,
   AP_JOB_SAYS},
  {"--reset-ms",    [](const arg_option_t *p) { return p->control.reset_ms != 0; },   AP_JOB_OPT_RESET, AP_JOB_SAY_TAKEN_WITH},
};

// Indexed by ap_job_say_t: the job's option and the refused one fill the
// two %s, in the order is_option_first gives (a needed option stands for
// the job).
static const struct
{
  const char *p_format;
  bool        is_option_first;
} ap_job_say_tbl[AP_JOB_SAYS] = {
  {"--info, --read and --compare are three jobs: give one: no job runs", false},
  {"%s names the range that --read FILE saves: give --read: no job runs", true},
  {"%s clears the board's firmware: give %s beside it to mean it: no job runs", true},
  {"%s is a job of its own: %s is not taken with it: no job runs", false},
  {"%s belongs to a download: it is not taken with %s: no job runs", true},
  {"%s watches the slots --boards LIST names: give %s: no job runs", true},
  {"%s is not taken with %s: each slot flashes its own board: no job runs", true},
  {"%s flashes boards as their serial ports appear: %s is not taken with it: no job runs", false},
  {"%s checks a firmware image: it is not taken with %s: no job runs", true},
  {"%s is taken with %s only: no job runs", true},
  {"%s is taken with %s only: no job runs", true},
  {"%s is for a job that starts, changes or resets a board: %s does none of that: no job runs", true},
  {"%s and %s are two jobs: give one: no job runs", false},
  {"%s flashes firmware: %s is not taken with it: no job runs", false},
  {"%s and %s: each board's report goes to the log folder beside boards.json: no job runs", false},
  {nullptr, false},  // apLongOpenFiles tells it with the report's path
  {nullptr, false},  // and this with the ledger's
};
// clang-format on

// What a download reads, which --boards hands on to each board.
#define AP_JOB_DOWN_OPTS (OPT(FILE) | OPT(READ_BACK) | OPT(SKIP_SAME) | OPT(FORCE) | OPT(IMAGE_CHECK) | OPT(BLOCK_SIZE))
// What starts the board's firmware, changes it or resets it (ap_control.h).
#define AP_JOB_RESET   (OPT(RESET) | OPT(RESET_MS))
#define AP_JOB_CONTROL (OPT(JUMP) | OPT(CONFIRM_BOOT) | OPT(DRY_RUN) | OPT(AFTER_RESET) | AP_JOB_RESET)
// What a job that starts, changes and resets nothing refuses of them.
#define AP_JOB_NOT_CONTROL(but)                                                                     \
  {                                                                                                 \
    (OPT(CONFIRM_BOOT) | OPT(DRY_RUN) | OPT(AFTER_RESET) | OPT(RESET)) & ~(but), AP_JOB_SAY_CONTROL \
  }
// What the jobs of their own (--jump, --erase) refuse, as a look does.
#define AP_JOB_NOT_OWN \
  (OPT(AUDIO) | OPT(SCAN) | OPT(LIST_PORTS) | OPT(INFO) | OPT(READ) | AP_JOB_DOWN_OPTS | OPT(AFTER_RESET))
// The files that record one link.
#define AP_JOB_RECORD (OPT(TRACE) | OPT(REPORT))
// Standard output as events: every job that runs tells them.
#define AP_JOB_EVENTS OPT(JSON)
// What a job on one board takes beside its own options: the -m udp link,
// the files that record it, the ledger's line made from its report, and
// the events.
#define AP_JOB_ONE (OPT(UDP) | AP_JOB_RECORD | OPT(LEDGER) | AP_JOB_EVENTS)
// What a job that looks at a board refuses: the other kinds of job, and a
// download's options.
#define AP_JOB_NOT_LOOK                                                                                                     \
  (OPT(AUDIO) | OPT(SCAN) | OPT(LIST_PORTS) | OPT(FILE) | OPT(READ_BACK) | OPT(SKIP_SAME) | OPT(FORCE) | OPT(IMAGE_CHECK) | \
   OPT(BLOCK_SIZE))
// What a job that is not a download refuses of a download's options.
// clang-format off
#define AP_JOB_NOT_DOWN {OPT(READ_BACK) | OPT(SKIP_SAME) | OPT(BLOCK_SIZE), AP_JOB_SAY_DOWNLOAD}, {OPT(IMAGE_CHECK), AP_JOB_SAY_IMAGE}
// clang-format on
#define AP_JOB_ALL (~(ap_job_opts_t)0 >> (sizeof(ap_job_opts_t) * 8 - AP_JOB_OPTS))
// The steps only the control options bring, and those of a download that
// write (none of them in a dry run).
#define AP_JOB_STEPS_CONTROL \
  (STEP(DOWN_RESET) | STEP(DOWN_RANGE_CHECK) | STEP(DOWN_AFTER_RESET) | STEP(DOWN_BOOT_CHECK))
#define AP_JOB_STEPS_WRITE                                                                                 \
  (STEP(DOWN_BEGIN) | STEP(DOWN_ERASE) | STEP(DOWN_WRITE) | STEP(DOWN_TAG_WRITE) | STEP(DOWN_READ_BACK) |  \
   STEP(DOWN_END) | STEP(DOWN_UPDATE) | STEP(DOWN_JUMP) | STEP(DOWN_AFTER_RESET) | STEP(DOWN_BOOT_CHECK) | \
   STEP(DOWN_REBOOT_WAIT))

static bool apJobListPorts(const arg_option_t *p_opt)
{
  (void)p_opt;
  return apListPorts();
}

static bool apJobBoards(const arg_option_t *p_opt)
{
  return boardsMain(p_opt, apJobEach(p_opt)->p_name);
}

static bool apJobWatch(const arg_option_t *p_opt)
{
  return boardsWatchMain(p_opt, apJobEach(p_opt)->p_name);
}

static bool apJobLedgerCheck(const arg_option_t *p_opt)
{
  return ledgerCheck(p_opt->p_ledger_check);
}

// Columns: name, select, takes, ignores, refuses; entry, own check, how -p
// is read; for a job that takes --report, its report job, steps and the
// options that change them. The rows are in the order refusals of one kind
// name the first job given (the stream, the scan, the port listing); which
// row runs does not hang on it. An option taken only with another (its
// need) is refused by that need where a row leaves it out: --read-raw,
// --jobs, --log-dir and --count in the download's.
// clang-format off
static const ap_job_t ap_job_tbl[] = {
  // --jump with --skip-same is the skip's own jump: the jump row yields it
  // to the download, which then reads nothing more from it.
  {"download", 0, AP_JOB_DOWN_OPTS | AP_JOB_ONE | (AP_JOB_CONTROL & ~OPT(JUMP)), 0,
   {},
   apDownMode, nullptr, AP_JOB_ADDR_LINK,
   REPORT_JOB_DOWNLOAD, ~(STEP(DOWN_READ_TAG) | STEP(DOWN_READ_SAME) | STEP(DOWN_READ_BACK) | STEP(DOWN_JUMP) | AP_JOB_STEPS_CONTROL),
   {{AP_JOB_OPT_SKIP_SAME, STEP(DOWN_READ_TAG) | STEP(DOWN_READ_SAME) | STEP(DOWN_JUMP), 0},
    {AP_JOB_OPT_READ_BACK, STEP(DOWN_READ_BACK), 0},
    {AP_JOB_OPT_CONFIRM_BOOT, STEP(DOWN_BOOT_CHECK), 0},
    {AP_JOB_OPT_RESET, STEP(DOWN_RESET), 0},
    {AP_JOB_OPT_AFTER_RESET, STEP(DOWN_AFTER_RESET), 0},
    {AP_JOB_OPT_DRY_RUN, STEP(DOWN_RANGE_CHECK), AP_JOB_STEPS_WRITE}}},

  {"audio", OPT(AUDIO), OPT(FILE) | AP_JOB_ONE, OPT(FORCE),
   {AP_JOB_NOT_DOWN, AP_JOB_NOT_CONTROL(0)},
   audioMain, nullptr, AP_JOB_ADDR_STREAM,
   REPORT_JOB_AUDIO, ~0u},

  // A look writes nothing: a dry run of it is the look itself. A reset
  // line puts the board into its bootloader first.
  {"info", OPT(INFO), AP_JOB_ONE | AP_JOB_RESET, OPT(DRY_RUN),
   {{OPT(READ) | OPT(COMPARE), AP_JOB_SAY_ONE_LOOK}, {AP_JOB_NOT_LOOK, AP_JOB_SAY_OWN_JOB},
    AP_JOB_NOT_CONTROL(OPT(DRY_RUN) | OPT(RESET))},
   apLookInfo, nullptr, AP_JOB_ADDR_LINK,
   REPORT_JOB_INFO, STEP(LOOK_READ_INFO) | STEP(LOOK_READ_VERSION) | STEP(LOOK_FIRM_VERSION),
   {{AP_JOB_OPT_RESET, STEP(LOOK_RESET), 0}}},

  {"read", OPT(READ), OPT(READ_RAW) | AP_JOB_ONE | AP_JOB_RESET, OPT(DRY_RUN),
   {{OPT(INFO) | OPT(COMPARE), AP_JOB_SAY_ONE_LOOK}, {AP_JOB_NOT_LOOK, AP_JOB_SAY_OWN_JOB},
    AP_JOB_NOT_CONTROL(OPT(DRY_RUN) | OPT(RESET))},
   apLookRead, nullptr, AP_JOB_ADDR_LINK,
   REPORT_JOB_READ, STEP(LOOK_READ_INFO) | STEP(LOOK_READ_TAG) | STEP(LOOK_READ) | STEP(LOOK_CHECK) | STEP(LOOK_SAVE),
   {{AP_JOB_OPT_READ_RAW, 0, STEP(LOOK_READ_TAG)}, {AP_JOB_OPT_RESET, STEP(LOOK_RESET), 0}}},

  // Only a compare loads an image. With --jump it starts the firmware of a
  // board found identical.
  {"compare", OPT(COMPARE), OPT(FORCE) | OPT(IMAGE_CHECK) | AP_JOB_ONE | (AP_JOB_CONTROL & ~OPT(AFTER_RESET)), 0,
   {{OPT(INFO) | OPT(READ), AP_JOB_SAY_ONE_LOOK},
    {(AP_JOB_NOT_LOOK & ~(OPT(FORCE) | OPT(IMAGE_CHECK))) | OPT(AFTER_RESET), AP_JOB_SAY_OWN_JOB}},
   apLookCompare, apControlCheckCompare, AP_JOB_ADDR_LINK,
   REPORT_JOB_COMPARE, STEP(LOOK_READ_INFO) | STEP(LOOK_READ_TAG) | STEP(LOOK_READ),
   {{AP_JOB_OPT_RESET, STEP(LOOK_RESET), 0},
    {AP_JOB_OPT_JUMP, STEP(LOOK_JUMP), 0},
    {AP_JOB_OPT_CONFIRM_BOOT, STEP(LOOK_BOOT_CHECK), 0},
    {AP_JOB_OPT_DRY_RUN, 0, STEP(LOOK_JUMP) | STEP(LOOK_BOOT_CHECK)}}},

  // Starts the firmware the board holds; with --skip-same the download's
  // own jump is the one asked for.
  {"jump", OPT(JUMP), AP_JOB_ONE | OPT(CONFIRM_BOOT) | OPT(DRY_RUN) | AP_JOB_RESET, 0,
   {{AP_JOB_NOT_OWN & ~OPT(SKIP_SAME), AP_JOB_SAY_OWN_JOB}},
   apControlJump, nullptr, AP_JOB_ADDR_LINK,
   REPORT_JOB_JUMP, STEP(DOWN_READ_INFO) | STEP(DOWN_READ_VERSION) | STEP(DOWN_JUMP),
   {{AP_JOB_OPT_RESET, STEP(DOWN_RESET), 0},
    {AP_JOB_OPT_CONFIRM_BOOT, STEP(DOWN_BOOT_CHECK), 0},
    {AP_JOB_OPT_DRY_RUN, 0, STEP(DOWN_JUMP) | STEP(DOWN_BOOT_CHECK)}},
   OPT(SKIP_SAME)},

  // Clears the firmware area: chosen by --erase with --yes beside it (alone,
  // --erase is refused for want of it).
  {"erase", OPT(ERASE) | OPT(YES), AP_JOB_ONE | OPT(ERASE_LEN) | OPT(DRY_RUN) | AP_JOB_RESET, 0,
   {{AP_JOB_NOT_OWN | OPT(COMPARE) | OPT(JUMP) | OPT(CONFIRM_BOOT), AP_JOB_SAY_OWN_JOB}},
   apControlErase, nullptr, AP_JOB_ADDR_LINK,
   REPORT_JOB_ERASE, STEP(DOWN_READ_INFO) | STEP(DOWN_READ_TAG) | STEP(DOWN_BEGIN) | STEP(DOWN_ERASE) | STEP(DOWN_END),
   {{AP_JOB_OPT_ERASE_LEN, 0, STEP(DOWN_READ_TAG)},
    {AP_JOB_OPT_RESET, STEP(DOWN_RESET), 0},
    {AP_JOB_OPT_DRY_RUN, STEP(DOWN_RANGE_CHECK), STEP(DOWN_BEGIN) | STEP(DOWN_ERASE) | STEP(DOWN_END)}}},

  // A listing is its own record: it keeps no run report and no ledger
  // line, and its own socket is in no trace. It writes nothing: a dry run
  // is the listing.
  {"scan", OPT(SCAN), AP_JOB_EVENTS, OPT(AUDIO) | OPT(UDP) | OPT(FILE) | OPT(FORCE) | OPT(TRACE) | OPT(DRY_RUN),
   {AP_JOB_NOT_DOWN, {OPT(REPORT), AP_JOB_SAY_NO_REPORT}, {OPT(LEDGER), AP_JOB_SAY_NO_LEDGER},
    AP_JOB_NOT_CONTROL(OPT(DRY_RUN))},
   scanMain, nullptr, AP_JOB_ADDR_UDP},

  {"list-ports", OPT(LIST_PORTS), AP_JOB_EVENTS,
   OPT(AUDIO) | OPT(UDP) | OPT(SCAN) | OPT(FILE) | OPT(FORCE) | OPT(TRACE) | OPT(DRY_RUN),
   {AP_JOB_NOT_DOWN, {OPT(REPORT), AP_JOB_SAY_NO_REPORT}, {OPT(LEDGER), AP_JOB_SAY_NO_LEDGER},
    AP_JOB_NOT_CONTROL(OPT(DRY_RUN))},
   apJobListPorts, nullptr, AP_JOB_ADDR_NONE},

  // Reads a ledger and talks to no board: the options of a job on a board
  // are refused, but those of a download that change nothing in it.
  {"ledger-check", OPT(LEDGER_CHECK), AP_JOB_EVENTS,
   OPT(UDP) | OPT(READ_BACK) | OPT(SKIP_SAME) | OPT(FORCE) | OPT(IMAGE_CHECK) | OPT(BLOCK_SIZE),
   {{OPT(AUDIO) | OPT(SCAN) | OPT(LIST_PORTS) | OPT(BOARDS) | OPT(INFO) | OPT(READ) | OPT(COMPARE) | OPT(FILE) |
     AP_JOB_RECORD | OPT(LEDGER) | AP_JOB_CONTROL | OPT(ERASE) | OPT(YES) | OPT(ERASE_LEN), AP_JOB_SAY_OWN_JOB}},
   apJobLedgerCheck, nullptr, AP_JOB_ADDR_NONE},

  // Runs on each board of its list, in a process of its own, the job the
  // rest of the command line chooses (apJobEach).
  {"boards", OPT(BOARDS),
   OPT(INFO) | OPT(READ) | OPT(COMPARE) | AP_JOB_DOWN_OPTS | OPT(READ_RAW) | OPT(JOBS) | OPT(LOG_DIR) | OPT(UDP) |
     OPT(LEDGER) | AP_JOB_CONTROL | OPT(ERASE) | OPT(YES) | OPT(ERASE_LEN) | AP_JOB_EVENTS, 0,
   {{OPT(SCAN) | OPT(LIST_PORTS), AP_JOB_SAY_TWO_JOBS},
    {OPT(AUDIO), AP_JOB_SAY_FIRMWARE},
    {AP_JOB_RECORD, AP_JOB_SAY_LOG_DIR}},
   apJobBoards, boardsCheckPort, AP_JOB_ADDR_UDP},

  // The station: the list names slots, serial ports that each board is
  // plugged into in turn, and the job the rest of the command line chooses
  // runs on each board that comes (apJobEach). --boards is given with it:
  // that row's refusals and its check of -p hold as well.
  {"watch", OPT(WATCH) | OPT(BOARDS),
   OPT(INFO) | OPT(READ) | OPT(COMPARE) | AP_JOB_DOWN_OPTS | OPT(READ_RAW) | OPT(COUNT) | OPT(LOG_DIR) |
   OPT(LEDGER) | AP_JOB_CONTROL | OPT(ERASE) | OPT(YES) | OPT(ERASE_LEN) | AP_JOB_EVENTS, 0,
   {{OPT(JOBS), AP_JOB_SAY_WATCH_JOBS},
    {OPT(UDP), AP_JOB_SAY_WATCH_PORTS},
    {AP_JOB_RECORD, AP_JOB_SAY_LOG_DIR}},
   apJobWatch, nullptr, AP_JOB_ADDR_UDP},

  // They print while the command line is read and run nothing.
  {"help", OPT(HELP), 0, AP_JOB_ALL & ~OPT(HELP), {}, nullptr, nullptr, AP_JOB_ADDR_LINK},
  {"version", OPT(VERSION), 0, AP_JOB_ALL & ~(OPT(HELP) | OPT(VERSION)), {}, nullptr, nullptr, AP_JOB_ADDR_LINK},
};
// clang-format on

#define AP_JOB_COUNT (sizeof(ap_job_tbl) / sizeof(ap_job_tbl[0]))

const ap_job_t *apJobTable(uint32_t *p_count)
{
  *p_count = AP_JOB_COUNT;
  return ap_job_tbl;
}

const ap_job_opt_row_t *apJobOptTable(void)
{
  return ap_job_opt_tbl;
}

ap_job_opts_t apJobGiven(const arg_option_t *p_opt)
{
  ap_job_opts_t given = 0;

  for (uint32_t i = 0; i < AP_JOB_OPTS; i++)
  {
    given |= ap_job_opt_tbl[i].is_given(p_opt) ? AP_JOB_BIT(i) : 0;
  }
  return given;
}

// The first option of a set, in the order of ap_job_opt_t.
static const char *apJobFirstName(ap_job_opts_t opts)
{
  for (uint32_t i = 0; i < AP_JOB_OPTS; i++)
  {
    if ((opts & AP_JOB_BIT(i)) != 0)
    {
      return ap_job_opt_tbl[i].p_name;
    }
  }
  return "";
}

// The options that choose some job, of a command line that gives given:
// a row that yields there chooses nothing (--jump with --skip-same is an
// option of the download).
static ap_job_opts_t apJobChoosers(ap_job_opts_t given)
{
  ap_job_opts_t opts = 0;

  for (const ap_job_t &job : ap_job_tbl)
  {
    opts |= (given & job.yields) == 0 ? job.select : 0;
  }
  return opts;
}

static const ap_job_t *apJobSelect(ap_job_opts_t given)
{
  const ap_job_t *p_found = nullptr;
  ap_job_opts_t   others;

  for (const ap_job_t &job : ap_job_tbl)
  {
    others = given & apJobChoosers(given) & ~job.select;
    if ((given & job.select) != job.select || (given & job.yields) != 0 || (others & ~(job.takes | job.ignores)) != 0)
    {
      continue;
    }
    if (p_found != nullptr)
    {
      return nullptr;
    }
    p_found = &job;
  }
  return p_found;
}

const ap_job_t *apJobOf(const arg_option_t *p_opt)
{
  return apJobSelect(apJobGiven(p_opt));
}

const ap_job_t *apJobEach(const arg_option_t *p_opt)
{
  const ap_job_t *p_job = apJobOf(p_opt);

  return p_job != nullptr ? apJobSelect(apJobGiven(p_opt) & ~p_job->select) : nullptr;
}

bool apJobKeepsReport(const ap_job_t *p_job)
{
  return p_job != nullptr && (p_job->takes & OPT(REPORT)) != 0;
}

// A job whose options were all given (and none it yields on); its
// refusals and its -p count whether or not it is the one that runs. The
// download is given by none.
static bool apJobIsGiven(const ap_job_t *p_job, ap_job_opts_t given)
{
  return p_job->run != nullptr && p_job->select != 0 && (given & p_job->select) == p_job->select &&
         (given & p_job->yields) == 0;
}

bool apJobRefusal(const arg_option_t *p_opt, ap_job_say_t say, const char **pp_job, const char **pp_opt)
{
  ap_job_opts_t given = apJobGiven(p_opt);

  for (uint32_t i = 0; i < AP_JOB_OPTS; i++)
  {
    const ap_job_opt_row_t &row = ap_job_opt_tbl[i];

    if ((given & AP_JOB_BIT(i)) != 0 && row.needs != AP_JOB_OPTS && row.needs_say == say &&
        (given & AP_JOB_BIT(row.needs)) == 0)
    {
      *pp_job = ap_job_opt_tbl[row.needs].p_name;
      *pp_opt = row.p_name;
      return true;
    }
  }
  for (const ap_job_t &job : ap_job_tbl)
  {
    if (!apJobIsGiven(&job, given))
    {
      continue;
    }
    for (const ap_job_refuse_t &refuse : job.refuses)
    {
      if (refuse.say == say && (refuse.opts & given) != 0)
      {
        *pp_job = apJobFirstName(job.select);
        *pp_opt = apJobFirstName(refuse.opts & given);
        return true;
      }
    }
  }
  return false;
}

bool apJobCheck(const arg_option_t *p_opt)
{
  const char   *p_job;
  const char   *p_ref;
  ap_job_opts_t given = apJobGiven(p_opt);

  for (uint32_t say = 0; say < AP_JOB_SAY_NO_REPORT; say++)
  {
    if (apJobRefusal(p_opt, (ap_job_say_t)say, &p_job, &p_ref))
    {
      bool is_option_first = ap_job_say_tbl[say].is_option_first;

      apRefuse(ap_job_say_tbl[say].p_format, is_option_first ? p_ref : p_job, is_option_first ? p_job : p_ref);
      return false;
    }
  }
  // The rows leave no such command line: a new row that does is refused
  // here rather than run as whichever came first.
  if (apJobOf(p_opt) == nullptr)
  {
    apRefuse("the options choose no one job (see --help): no job runs");
    return false;
  }
  for (const ap_job_t &job : ap_job_tbl)
  {
    if (apJobIsGiven(&job, given) && job.check != nullptr && !job.check(p_opt))
    {
      return false;
    }
  }
  return true;
}

bool apJobAddrUse(const arg_option_t *p_opt, ap_addr_use_t *p_use)
{
  const ap_job_t *p_job = apJobOf(p_opt);
  ap_job_opts_t   given = apJobGiven(p_opt);
  ap_job_addr_t   addr  = p_job != nullptr ? p_job->addr : AP_JOB_ADDR_LINK;

  for (const ap_job_t &job : ap_job_tbl)
  {
    if (apJobIsGiven(&job, given) && job.addr > addr)
    {
      addr = job.addr;
    }
  }
  // With -m udp a -p read as a serial port, or not read, is a UDP address.
  if (p_opt->is_udp && addr <= AP_JOB_ADDR_LINK)
  {
    addr = AP_JOB_ADDR_UDP;
  }
  if (addr == AP_JOB_ADDR_NONE)
  {
    return false;
  }
  *p_use = addr == AP_JOB_ADDR_LINK ? AP_ADDR_FOR_SERIAL : AP_ADDR_FOR_UDP;
  *p_use = addr == AP_JOB_ADDR_STREAM ? AP_ADDR_FOR_AUDIO : *p_use;
  return true;
}

uint32_t apJobReportSteps(const ap_job_t *p_job, const arg_option_t *p_opt)
{
  ap_job_opts_t given = apJobGiven(p_opt);
  uint32_t      steps = p_job->report_steps;

  for (const ap_job_steps_t &mod : p_job->report_mods)
  {
    if (mod.add != 0 || mod.drop != 0)
    {
      steps = (given & AP_JOB_BIT(mod.opt)) != 0 ? (steps | mod.add) & ~mod.drop : steps;
    }
  }
  return steps;
}
