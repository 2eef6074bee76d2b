#include <stdio.h>
#include <string.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "ap_image_check.h"
#include "ap_ledger.h"
#include "boards_def.h"
#include "bsp.h"
#include "util.h"

// A child ends within its wait's slice and its exit path after a stop
// request; one that has not ended by then is stopped for good.
#define BOARDS_KILL_AFTER_MS 10000

typedef struct
{
  std::string exe;
  uint32_t    jobs;
  uint32_t    running;
  bool        is_stopping;  // a stop request was passed on
  uint32_t    stop_ms;
  bool        is_killed;
  bool        is_ledger_failed;
} boards_run_t;

static boards_run_t boards_run;

const char *boardsRunDone(const arg_option_t *args)
{
  if (args->is_info)
  {
    return "answered";
  }
  if (args->control.is_erase)
  {
    return "erased";
  }
  if (args->control.is_jump && args->p_compare == nullptr && !args->is_skip_same)
  {
    return "started";
  }
  if (args->p_read != nullptr)
  {
    return "read";
  }
  return args->p_compare != nullptr ? "identical" : "flashed";
}

// A reset line as --reset takes it.
static std::string boardsRunLine(const ap_reset_t &reset)
{
  static const char *const names[] = {"", "dtr", "rts", "dtr-rts"};

  return std::string(reset.is_inverted ? "!" : "") + names[reset.line];
}

// The control options (ap_def.h's ap_control_t), each board's run given
// them as they were given. A reset line is a serial board's only.
static void boardsRunControlArgs(const arg_option_t *args, const boards_board_t &board,
                                 std::vector<std::string> *p_argv)
{
  const ap_control_t &c = args->control;

  if (c.confirm_boot_s != 0)
  {
    p_argv->push_back("--confirm-boot=" + std::to_string(c.confirm_boot_s));
  }
  if (c.is_jump)
  {
    p_argv->push_back("--jump");
  }
  if (c.is_dry_run)
  {
    p_argv->push_back("--dry-run");
  }
  if (board.item.link != BOARDS_LINK_SERIAL)
  {
    return;
  }
  if (c.reset.line != AP_LINE_NONE)
  {
    p_argv->insert(p_argv->end(), {"--reset", boardsRunLine(c.reset)});
  }
  if (c.after_reset.line != AP_LINE_NONE)
  {
    p_argv->insert(p_argv->end(), {"--after-reset", boardsRunLine(c.after_reset)});
  }
  if (c.reset_ms != 0)
  {
    p_argv->insert(p_argv->end(), {"--reset-ms", std::to_string(c.reset_ms)});
  }
}

// The options of the job itself: the image, or what the board is asked.
static void boardsRunJobArgs(const arg_option_t *args, const boards_board_t &board, std::vector<std::string> *p_argv)
{
  boardsRunControlArgs(args, board, p_argv);
  if (args->is_info)
  {
    p_argv->push_back("--info");
    return;
  }
  if (args->control.is_erase)
  {
    p_argv->insert(p_argv->end(), {"--erase", "--yes"});
    if (args->control.erase_len != 0)
    {
      p_argv->insert(p_argv->end(), {"--erase-len", std::to_string(args->control.erase_len)});
    }
    return;
  }
  if (args->control.is_jump && args->p_compare == nullptr && !args->is_skip_same)
  {
    return;
  }
  if (args->p_read != nullptr)
  {
    // The folder holds each board's image under the board's file name.
    p_argv->insert(p_argv->end(), {"--read", std::string(args->p_read) + "/" + board.item.file + ".bin"});
    if (args->has_read_raw)
    {
      p_argv->insert(p_argv->end(), {"--read-raw", std::to_string(args->read_raw_start),
                                     std::to_string(args->read_raw_len)});
    }
    return;
  }
  if (args->p_compare != nullptr)
  {
    p_argv->insert(p_argv->end(), {"--compare", args->p_compare});
  }
  else
  {
    p_argv->insert(p_argv->end(), {"-f", args->file_str});
  }
  if (args->is_force)
  {
    p_argv->push_back("--force");
  }
  if (args->is_read_back)
  {
    p_argv->push_back("--read-back");
  }
  if (args->is_skip_same)
  {
    p_argv->push_back("--skip-same");
  }
  if (args->block_size != 0)
  {
    p_argv->insert(p_argv->end(), {"--block-size", std::to_string(args->block_size)});
  }
  p_argv->insert(p_argv->end(), {"--image-check", apImageText(args->image_check)});
}

// The single-board command line of one child.
static std::vector<std::string> boardsRunArgs(const arg_option_t *args, const boards_board_t &board)
{
  std::vector<std::string> argv;

  if (board.item.link == BOARDS_LINK_UDP)
  {
    argv.insert(argv.end(), {"-m", "udp"});
  }
  argv.insert(argv.end(), {"-p", board.item.name});
  if (board.item.link == BOARDS_LINK_SERIAL && (args->arg_bits & ARG_OPTION_BAUD) != 0)
  {
    argv.insert(argv.end(), {"-b", std::to_string(args->port_baud)});
  }
  boardsRunJobArgs(args, board, &argv);
  argv.insert(argv.end(), {"--report", board.report_path});
  // Its events are relayed as it writes them (boardsShowTake).
  if (args->is_json)
  {
    argv.push_back("--json");
  }
  return argv;
}

static void boardsRunStart(const arg_option_t *args, boards_board_t *p_board)
{
  std::string why;

  p_board->start_ms = millis();
  p_board->argv     = boardsRunArgs(args, *p_board);
  if (!boardsPortStart(&p_board->proc, boards_run.exe, p_board->argv, p_board->log_path, &why))
  {
    fprintf(stderr, "%s: not started: %s\n", p_board->item.shown.c_str(), why.c_str());
    p_board->state = BOARDS_NEVER;
    return;
  }
  p_board->state = BOARDS_RUNNING;
  boards_run.running++;
  boardsShowBoard(*p_board);
}

// What the child's report says.
typedef enum
{
  BOARDS_REPORT_NONE,  // no report, or no step that failed or was interrupted
  BOARDS_REPORT_FAIL,
  BOARDS_REPORT_INTERRUPTED,
  BOARDS_REPORT_UPDATED,  // the update answered OK: only the reboot wait can have been cut
} boards_report_t;

// A text of the report's device record as a summary line shows it: only
// printable ASCII (the report holds the board's texts escaped; a crashed
// child may have left anything), "-" for what is not known.
static std::string boardsRunText(const nlohmann::json &value)
{
  if (!value.is_string() || value.get<std::string>().empty())
  {
    return "-";
  }
  std::string text = value.get<std::string>();
  for (char ch : text)
  {
    if (ch < 0x20 || ch > 0x7E)
    {
      return utilEscapeString(text);
    }
  }
  return text;
}

static void boardsRunReadDevice(boards_board_t *p_board, const nlohmann::json &report)
{
  static const char *const keys[] = {"mode", "boot_name", "boot_version", "firm_name", "firm_version"};

  p_board->device.clear();
  for (const char *p_key : keys)
  {
    bool has = report.contains("device") && report["device"].is_object() && report["device"].contains(p_key);
    p_board->device.push_back(has ? boardsRunText(report["device"][p_key]) : "-");
  }
}

// A boot check of the report's steps that failed or was interrupted: the
// board took its update, and was not seen to start it.
static bool boardsRunBootFailed(const nlohmann::json &steps)
{
  for (const nlohmann::json &step : steps)
  {
    if (step.is_object() && step.contains("name") && step["name"] == "boot_check" && step.contains("outcome") &&
        (step["outcome"] == "fail" || step["outcome"] == "interrupted"))
    {
      return true;
    }
  }
  return false;
}

// The first step of the report, in the run's order, that failed or was
// interrupted: a later one (the session's end after a failed write) only
// follows from it. Read with care: a child that crashed may have left
// anything there, and one killed outright left no report at all (the step
// then stays "-").
static boards_report_t boardsRunReadReport(boards_board_t *p_board)
{
  std::ifstream  in(p_board->report_path, std::ios::binary);
  nlohmann::json report = nlohmann::json::parse(in, nullptr, false);

  if (report.is_discarded() || !report.is_object() || !report.contains("steps") || !report["steps"].is_array())
  {
    return BOARDS_REPORT_NONE;
  }
  p_board->has_report = true;
  boardsRunReadDevice(p_board, report);
  for (const nlohmann::json &step : report["steps"])
  {
    if (!step.is_object() || !step.contains("outcome") || !step.contains("name"))
    {
      continue;
    }
    // Only a boot check (--confirm-boot) that failed can still fail it.
    if (step["name"] == "update" && step["outcome"] == "ok" && !boardsRunBootFailed(report["steps"]))
    {
      return BOARDS_REPORT_UPDATED;
    }
    if (step["outcome"] != "fail" && step["outcome"] != "interrupted")
    {
      continue;
    }
    if (step["name"].is_string())
    {
      p_board->step = step["name"].get<std::string>();
    }
    if (step.contains("err") && step["err"].is_number_unsigned())
    {
      p_board->err = (uint16_t)step["err"].get<uint32_t>();
    }
    return step["outcome"] == "fail" ? BOARDS_REPORT_FAIL : BOARDS_REPORT_INTERRUPTED;
  }
  return BOARDS_REPORT_NONE;
}

// A run that ended as a stop request ends a single run: 128 plus SIGHUP,
// SIGINT or SIGTERM; or killed after the request was passed on.
static bool boardsRunWasStopped(const boards_board_t &board)
{
  if (board.end.is_exit)
  {
    return board.end.status == 129 || board.end.status == 130 || board.end.status == 143;
  }
  return boards_run.is_stopping;
}

// Notes in the log how a child ended that did not end by itself.
static void boardsRunNoteEnd(const boards_board_t &board)
{
  FILE *fp = fopen(board.log_path.c_str(), "ab");

  if (fp != nullptr)
  {
    fprintf(fp, "\n[ board process ended: %s ]\n", board.end.how);
    fclose(fp);
  }
}

// The board's line in the ledger, from its report and this run's view of
// how it ended (a child killed outright left no report).
static void boardsRunLedger(const boards_board_t &board)
{
  ledger_run_t run = {};
  std::string  report;

  if (!ledgerIsOn())
  {
    return;
  }
  if (board.has_report)
  {
    std::ifstream in(board.report_path, std::ios::binary);
    report.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  run.options     = board.argv;
  run.board       = board.item.name;
  run.slot        = board.slot;
  run.report      = board.has_report ? board.report_path : "";
  run.has_outcome = true;
  run.outcome     = boardsShowOutcome(board);
  run.step        = board.step == "-" ? "" : board.step;
  run.err         = board.err;
  run.ms          = board.run_ms;
  run.vid_pid     = board.port.vid_pid;
  run.serial      = board.port.serial;
  run.location    = board.port.location;
  if (!ledgerAppend(report, board.end.is_exit ? board.end.status : AP_EXIT_FAIL, run))
  {
    boards_run.is_ledger_failed = true;
  }
}

static void boardsRunEnded(boards_board_t *p_board)
{
  p_board->state  = BOARDS_ENDED;
  p_board->run_ms = millis() - p_board->start_ms;
  p_board->step   = "-";
  p_board->err    = 0;
  boards_run.running--;
  boards_report_t report = boardsRunReadReport(p_board);
  // A board whose update answered OK was flashed, even if its reboot wait
  // was cut short.
  p_board->is_ok      = (p_board->end.is_exit && p_board->end.status == 0) || report == BOARDS_REPORT_UPDATED;
  p_board->is_stopped = !p_board->is_ok && (report == BOARDS_REPORT_INTERRUPTED ||
                                            (report == BOARDS_REPORT_NONE && boardsRunWasStopped(*p_board)));
  if (p_board->is_ok)
  {
    p_board->step = "-";
    p_board->err  = 0;
  }
  if (!p_board->end.is_exit)
  {
    boardsRunNoteEnd(*p_board);
  }
  boardsShowTake(p_board);
  boardsShowBoard(*p_board);
  boardsRunLedger(*p_board);
}

// Passes a stop request on once; boards not started yet never start.
static void boardsRunStop(std::vector<boards_board_t> *p_boards)
{
  if (!boards_run.is_stopping)
  {
    boards_run.is_stopping = true;
    boards_run.stop_ms     = millis();
    for (boards_board_t &board : *p_boards)
    {
      if (board.state == BOARDS_RUNNING)
      {
        boardsPortStop(&board.proc, bspAbortSignal());
      }
      else if (board.state == BOARDS_WAITING)
      {
        board.state      = BOARDS_NEVER;
        board.is_stopped = true;
      }
    }
  }
  if (!boards_run.is_killed && millis() - boards_run.stop_ms >= BOARDS_KILL_AFTER_MS)
  {
    boards_run.is_killed = true;
    for (boards_board_t &board : *p_boards)
    {
      if (board.state == BOARDS_RUNNING)
      {
        boardsPortKill(&board.proc);
      }
    }
  }
}

static void boardsRunStartDue(const arg_option_t *args, std::vector<boards_board_t> *p_boards)
{
  for (boards_board_t &board : *p_boards)
  {
    if (boards_run.running >= boards_run.jobs || bspIsAborted())
    {
      return;
    }
    if (board.state == BOARDS_WAITING)
    {
      boardsRunStart(args, &board);
    }
  }
}

// How long the children may be left alone: until the status is redrawn,
// or until the children still running after a stop request are ended.
static uint32_t boardsRunWaitMs(void)
{
  uint32_t ms = boardsShowNextMs();

  if (boards_run.is_stopping && !boards_run.is_killed)
  {
    uint32_t spent = millis() - boards_run.stop_ms;
    uint32_t left  = spent < BOARDS_KILL_AFTER_MS ? BOARDS_KILL_AFTER_MS - spent : 0;
    ms             = left < ms ? left : ms;
  }
  return ms;
}

static bool boardsRunAnyLeft(const std::vector<boards_board_t> &boards)
{
  for (const boards_board_t &board : boards)
  {
    if (board.state == BOARDS_WAITING || board.state == BOARDS_RUNNING)
    {
      return true;
    }
  }
  return false;
}

bool boardsRunPrepare(const arg_option_t *args)
{
  std::string why;

  (void)args;
  boards_run = boards_run_t();
  if (!boardsPortSelf(&boards_run.exe, &why))
  {
    fprintf(stderr, "--boards: this program's path is not known: %s\n", why.c_str());
    return false;
  }
  return true;
}

void boardsRunStartOne(const arg_option_t *args, boards_board_t *p_board)
{
  boardsRunStart(args, p_board);
}

void boardsRunEndOne(boards_board_t *p_board)
{
  boardsRunEnded(p_board);
}

void boardsRunStopAll(std::vector<boards_board_t> *p_boards)
{
  boardsRunStop(p_boards);
}

uint32_t boardsRunWaitLeft(void)
{
  return boardsRunWaitMs();
}

bool boardsRunIsStopping(void)
{
  return boards_run.is_stopping;
}

bool boardsRunLedgerOk(void)
{
  return !boards_run.is_ledger_failed;
}

bool boardsRun(const arg_option_t *args, const std::string &dir, std::vector<boards_board_t> *p_boards)
{
  if (!boardsRunPrepare(args))
  {
    return false;
  }
  boards_run.jobs = args->jobs != 0 ? args->jobs : (uint32_t)p_boards->size();
  for (boards_board_t &board : *p_boards)
  {
    board.state            = BOARDS_WAITING;
    board.step             = "-";
    board.log_path         = dir + "/" + board.item.file + ".log";
    board.report_path      = dir + "/" + board.item.file + ".json";
    board.progress.p_step  = nullptr;
    board.progress.percent = -1;
  }
  boardsShowStart(*p_boards);

  while (true)
  {
    std::vector<boards_proc_t *> running;

    if (bspIsAborted())
    {
      boardsRunStop(p_boards);
    }
    boardsRunStartDue(args, p_boards);
    if (!boardsRunAnyLeft(*p_boards))
    {
      break;
    }
    for (boards_board_t &board : *p_boards)
    {
      if (board.state == BOARDS_RUNNING)
      {
        running.push_back(&board.proc);
      }
    }
    // A stop request stays: once passed on, only the children are waited for.
    boardsPortWait(running, !boards_run.is_stopping, boardsRunWaitMs());
    for (boards_board_t &board : *p_boards)
    {
      if (board.state == BOARDS_RUNNING && boardsPortReap(&board.proc, &board.end))
      {
        boardsRunEnded(&board);
      }
    }
    boardsShowTick(p_boards, false);
  }
  boardsShowTick(p_boards, true);
  return true;
}
