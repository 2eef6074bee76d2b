#ifndef SRC_AP_AP_JOB_H_
#define SRC_AP_AP_JOB_H_

#include "ap_addr.h"
#include "ap_def.h"
#include "ap_report.h"

// The jobs of the tool, one row each (ap_job.cpp). The dispatch (apMain),
// the run report's job and steps, the checks of which options go together
// and the reading of -p are all read from the rows; nothing else asks which
// job a command line chose. A new job is one row and its entry function; an
// option that changes jobs is one row of the job options and, in every job
// row, a decision: taken, ignored or refused.

// The options the rows speak of: those that choose a job, and those that
// change one. Their order is the order a refusal names the first of them.
typedef enum
{
  AP_JOB_OPT_HELP,          // --help
  AP_JOB_OPT_VERSION,       // --version
  AP_JOB_OPT_AUDIO,         // -m audio
  AP_JOB_OPT_UDP,           // -m udp
  AP_JOB_OPT_SCAN,          // --scan
  AP_JOB_OPT_LIST_PORTS,    // --list-ports
  AP_JOB_OPT_LEDGER_CHECK,  // --ledger-check FILE
  AP_JOB_OPT_WATCH,         // --watch
  AP_JOB_OPT_BOARDS,        // --boards LIST
  AP_JOB_OPT_INFO,          // --info
  AP_JOB_OPT_READ,          // --read FILE
  AP_JOB_OPT_COMPARE,       // --compare FILE
  AP_JOB_OPT_FILE,          // -f FILE
  AP_JOB_OPT_READ_BACK,     // --read-back
  AP_JOB_OPT_SKIP_SAME,     // --skip-same
  AP_JOB_OPT_FORCE,         // --force
  AP_JOB_OPT_IMAGE_CHECK,   // --image-check SIZE:CRC
  AP_JOB_OPT_BLOCK_SIZE,    // --block-size N
  AP_JOB_OPT_READ_RAW,      // --read-raw START LEN
  AP_JOB_OPT_COUNT,         // --count N
  AP_JOB_OPT_JOBS,          // --jobs N
  AP_JOB_OPT_LOG_DIR,       // --log-dir DIR
  AP_JOB_OPT_TRACE,         // --trace FILE
  AP_JOB_OPT_REPORT,        // --report FILE
  AP_JOB_OPT_LEDGER,        // --ledger FILE
  AP_JOB_OPT_JSON,          // --json
  AP_JOB_OPT_JUMP,          // --jump
  AP_JOB_OPT_ERASE,         // --erase
  AP_JOB_OPT_YES,           // --yes
  AP_JOB_OPT_ERASE_LEN,     // --erase-len N
  AP_JOB_OPT_CONFIRM_BOOT,  // --confirm-boot[=SECONDS]
  AP_JOB_OPT_DRY_RUN,       // --dry-run
  AP_JOB_OPT_AFTER_RESET,   // --after-reset LINE (before --reset: a refusal names it first)
  AP_JOB_OPT_RESET,         // --reset LINE, or --after-reset (each holds a reset for --reset-ms)
  AP_JOB_OPT_RESET_MS,      // --reset-ms N
  AP_JOB_OPTS,
} ap_job_opt_t;

// A set of the options above, one bit each. 64 bits leave room for many
// more options; the assertion stops the build before an option falls off.
typedef uint64_t ap_job_opts_t;
#define AP_JOB_BIT(opt) ((ap_job_opts_t)1 << (opt))
static_assert(AP_JOB_OPTS <= sizeof(ap_job_opts_t) * 8, "ap_job_opts_t has a bit for each option");

// What a refusal says, in the order the checks look for them: the first
// refusal found is the one told, on standard error.
typedef enum
{
  AP_JOB_SAY_ONE_LOOK,     // two of --info, --read, --compare
  AP_JOB_SAY_READ_RAW,     // --read-raw without --read
  AP_JOB_SAY_YES,          // --erase without --yes
  AP_JOB_SAY_OWN_JOB,      // a look at a board, or --ledger-check, takes none of another job's options
  AP_JOB_SAY_DOWNLOAD,     // a download's option with another job
  AP_JOB_SAY_WATCH_SLOTS,  // --watch without --boards
  AP_JOB_SAY_WATCH_JOBS,   // --jobs with --watch
  AP_JOB_SAY_WATCH_PORTS,  // -m udp with --watch
  AP_JOB_SAY_IMAGE,        // --image-check with a job that has no image
  AP_JOB_SAY_BOARDS_ONLY,  // --jobs, --log-dir without --boards; --count without --watch
  AP_JOB_SAY_TAKEN_WITH,   // --yes, --erase-len without --erase; --reset-ms without a reset line
  AP_JOB_SAY_CONTROL,      // --confirm-boot, --dry-run, a reset line with a job that starts or changes nothing
  AP_JOB_SAY_TWO_JOBS,     // --boards with a listing
  AP_JOB_SAY_FIRMWARE,     // --boards with the stream
  AP_JOB_SAY_LOG_DIR,      // --boards with a file that records one link
  // Told once the files are made (apLongOpenFiles), after the trace's.
  AP_JOB_SAY_NO_REPORT,  // --report with a job that keeps no run report
  AP_JOB_SAY_NO_LEDGER,  // --ledger with a job that flashes no board
  AP_JOB_SAYS,
} ap_job_say_t;

// How a job reads -p; of the job that runs and the jobs given with it, the
// one latest in this order decides (a scan's -p wins over a stream's).
typedef enum
{
  AP_JOB_ADDR_NONE,    // opens no link: -p is not read, but as the UDP address -m udp makes any -p
  AP_JOB_ADDR_LINK,    // a serial port (a path or a USB selector, found in the port list), or with
                       // -m udp a UDP address
  AP_JOB_ADDR_STREAM,  // as the stream does: an address or a serial port (AP_ADDR_FOR_AUDIO)
  AP_JOB_ADDR_UDP,     // always a UDP address (a scan's, or a list's scan)
} ap_job_addr_t;

typedef struct
{
  ap_job_opts_t opts;  // AP_JOB_BIT of each option
  ap_job_say_t  say;
} ap_job_refuse_t;

// A change of the report's steps that an option makes.
typedef struct
{
  ap_job_opt_t opt;
  uint32_t     add;   // REPORT_STEP_BIT of each step it brings
  uint32_t     drop;  // and of each it takes away
} ap_job_steps_t;

#define AP_JOB_REFUSE_MAX 5
#define AP_JOB_STEP_MODS  6

typedef struct
{
  const char     *p_name;  // as boards.json names the job
  // Chosen when every option of select is given and every other
  // job-choosing option given is one it takes or ignores (0: the job
  // when none is given).
  ap_job_opts_t   select;
  ap_job_opts_t   takes;    // options it reads
  ap_job_opts_t   ignores;  // options that change nothing in it
  // Options that stop the run when given with it, with what is told. Every
  // option of the rows is taken, ignored or refused by each job, unless it
  // is taken only with an option the job cannot have (ap_job_test).
  ap_job_refuse_t refuses[AP_JOB_REFUSE_MAX];
  // The job; true when it did what was asked (exit status 0). nullptr: a
  // request that runs no job (--help, --version print while the command
  // line is read).
  bool (*run)(const arg_option_t *p_opt);
  // A check of its own once the rows' refusals have passed: false with the
  // reason told through apRefuse. nullptr: none.
  bool (*check)(const arg_option_t *p_opt);
  ap_job_addr_t  addr;
  // The run report, of a row that takes --report (a row that refuses it
  // ends here): its job, its steps when no option changes them, and the
  // options that change them.
  report_job_t   report_job;
  uint32_t       report_steps;
  ap_job_steps_t report_mods[AP_JOB_STEP_MODS];
  // Options that, given with select, hand the command line to another row
  // that takes them all (--jump with --skip-same is the download's): the
  // row is then neither chosen nor are its refusals told.
  ap_job_opts_t  yields;
} ap_job_t;

// An option of the rows: its name as refusals show it, what in the options
// record tells it was given, and the option it is taken with only
// (AP_JOB_OPTS: none) with what its refusal says.
typedef struct
{
  const char *p_name;  // "--scan", "-m audio", "-f"
  bool (*is_given)(const arg_option_t *p_opt);
  ap_job_opt_t needs;
  ap_job_say_t needs_say;
} ap_job_opt_row_t;

// The rows and their count.
const ap_job_t         *apJobTable(uint32_t *p_count);
const ap_job_opt_row_t *apJobOptTable(void);

// AP_JOB_BIT of each option the record holds.
ap_job_opts_t apJobGiven(const arg_option_t *p_opt);

// The row the options choose; nullptr when none or more than one claims
// them (the checks refuse such a command line).
const ap_job_t *apJobOf(const arg_option_t *p_opt);

// The job each board of --boards (or --watch) runs: the row the options
// choose without the fan-out's own options (the download, --info, --read,
// --compare, --jump, --erase).
const ap_job_t *apJobEach(const arg_option_t *p_opt);

// Whether the row keeps a run report (it takes --report); a single run's
// ledger line is made from it.
bool apJobKeepsReport(const ap_job_t *p_job);

// The refusals of the rows given, in the order of ap_job_say_t up to the
// ones told later, then the own check of each row given. False when the
// options do not go together: the reason is told through apRefuse and no
// job may run (exit status 2).
bool apJobCheck(const arg_option_t *p_opt);

// The first refusal of the kind say among the rows given: true with the
// name of the job's option (and of the option it refuses).
bool apJobRefusal(const arg_option_t *p_opt, ap_job_say_t say, const char **pp_job, const char **pp_opt);

// How -p is read for the options: false for a job that opens no link
// (nothing to read), else true with the forms to read it in.
bool apJobAddrUse(const arg_option_t *p_opt, ap_addr_use_t *p_use);

// The report steps of a row for the options.
uint32_t apJobReportSteps(const ap_job_t *p_job, const arg_option_t *p_opt);

#endif
