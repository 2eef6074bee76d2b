#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "ap_err.h"
#include "ap_event.h"
#include "ap_out.h"
#include "ap_save.h"
#include "boards_def.h"
#include "bsp.h"
#include "image_load.h"
#include "util.h"

#define BOARDS_TICK_MS      250    // a terminal's status lines are redrawn this often
#define BOARDS_READ_MAX     65536  // log bytes taken per board and tick
#define BOARDS_TERM_COLS    80     // a terminal that does not tell its width
#define BOARDS_NAME_MIN     12     // the name column keeps this much while the state's shrinks
#define BOARDS_STATE_MIN    17     // "write        38%"
#define BOARDS_SECS_WIDTH   8      // "%6.1f s"
#define BOARDS_JSON_VERSION 1
#define BOARDS_LINE_MAX     (1 << 20)                      // a line of a board's events, its result included
#define BOARDS_RELAY_MS     (1000 / AP_EVENT_PROGRESS_HZ)  // --json: the boards' events are relayed this often

typedef struct
{
  bool     is_term;  // status lines redrawn in place, else a line per start and end
  uint32_t lines;    // status lines on the terminal now
  uint32_t tick_ms;
  size_t   state_w;  // the widest state shown so far: columns do not shift back
} boards_show_t;

static boards_show_t boards_show;
static bool          boards_show_watch = false;

void boardsShowSetWatch(bool is_watch)
{
  boards_show_watch = is_watch;
}

// Transcript lines that tell which step a child is in, by the report's
// step names; the first that a line starts with counts.
static const struct
{
  const char *p_text;
  const char *p_step;
} boards_marks[] = {
  {"## Read Info", "read_info"},
  {"## Begin", "begin"},
  {"## Read Version", "read_version"},
  {"firm erase : ", "erase"},
  {"## Read Tag", "read_tag"},
  {"firm read  : ", "read"},
  {"firm reread: ", "check"},
  {"firm write : OK", "tag_write"},
  {"firm write : ", "write"},
  {"tag  write : OK", "verify"},
  {"tag  verify: OK", "update"},
  {"firm update: OK", "reboot_wait"},
  {"[ Wait, Reset Booting.. ]", "reboot_wait"},
  {"[ Download End.. ]", "done"},
};

// Steps whose progress figure the state shows.
static bool boardsShowHasPercent(const char *p_step)
{
  return strcmp(p_step, "write") == 0 || strcmp(p_step, "read") == 0 || strcmp(p_step, "check") == 0;
}

static void boardsShowMark(boards_progress_t *p_prog, const std::string &line)
{
  for (const auto &mark : boards_marks)
  {
    if (line.compare(0, strlen(mark.p_text), mark.p_text) != 0)
    {
      continue;
    }
    p_prog->p_step = mark.p_step;
    // A figure, not the step's result line.
    if (boardsShowHasPercent(mark.p_step) && isdigit((unsigned char)line[strlen(mark.p_text)]))
    {
      int percent     = atoi(line.c_str() + strlen(mark.p_text));
      p_prog->percent = (percent >= 0 && percent <= 100) ? percent : p_prog->percent;
    }
    else if (strcmp(mark.p_step, "tag_write") == 0)
    {
      p_prog->percent = 100;
    }
    return;
  }
}

// A step's name as a board's event gives it, kept for as long as the run.
static const char *boardsShowStepName(const std::string &name)
{
  static std::set<std::string> names;

  return names.insert(name).first->c_str();
}

// A line of a board's events (--json): sent on, and its step and progress
// figure taken as a transcript's marks would give them.
static void boardsShowEvent(boards_board_t *p_board, const std::string &line)
{
  boards_progress_t *p_prog = &p_board->progress;
  nlohmann::json     event  = nlohmann::json::parse(line, nullptr, false);

  apEventRelay(p_board->item.name, line);
  if (!event.is_object() || !event.contains("event") || !event.contains("step") || !event["step"].is_string())
  {
    return;
  }
  if (event["event"] == "begin")
  {
    p_prog->p_step = boardsShowStepName(event["step"].get<std::string>());
  }
  else if (event["event"] == "progress" && event.value("total", 0ull) > 0)
  {
    p_prog->percent = (int)(event.value("done", 0ull) * 100 / event.value("total", 1ull));
  }
}

// A whole line of the log: a transcript's, or with --json an event's.
static void boardsShowLineOf(boards_board_t *p_board, bool is_line_end)
{
  boards_progress_t *p_prog = &p_board->progress;

  if (apEventIsOn() && !p_prog->line.empty() && p_prog->line[0] == '{')
  {
    if (is_line_end && !p_prog->is_long)
    {
      boardsShowEvent(p_board, p_prog->line);
    }
    return;
  }
  boardsShowMark(p_prog, p_prog->line);
}

void boardsShowTake(boards_board_t *p_board)
{
  boards_progress_t *p_prog = &p_board->progress;
  FILE              *fp;
  static char        buf[BOARDS_READ_MAX];
  size_t             len;
  size_t             max = apEventIsOn() ? BOARDS_LINE_MAX : 256;

  // A copy taking the log again would tell its events twice.
  if (p_board->is_view || (fp = fopen(p_board->log_path.c_str(), "rb")) == nullptr)
  {
    return;
  }
  if (fseek(fp, (long)p_prog->pos, SEEK_SET) == 0 && (len = fread(buf, 1, sizeof(buf), fp)) > 0)
  {
    p_prog->pos += len;
    for (size_t i = 0; i < len; i++)
    {
      // The write loop's progress figure ends in "\r", the other lines in "\n".
      if (buf[i] == '\n' || buf[i] == '\r')
      {
        boardsShowLineOf(p_board, true);
        p_prog->line.clear();
        p_prog->is_long = false;
      }
      else if (p_prog->line.size() < max)
      {
        p_prog->line += buf[i];
      }
      else
      {
        p_prog->is_long = true;
      }
    }
    // A step's heading waits for its result on the same line.
    boardsShowLineOf(p_board, false);
  }
  fclose(fp);
}

static double boardsShowSeconds(const boards_board_t &board)
{
  uint32_t ms = board.state == BOARDS_RUNNING ? millis() - board.start_ms : board.run_ms;

  return ms / 1000.0;
}

const char *boardsShowOutcome(const boards_board_t &board)
{
  return board.is_ok ? "ok" : (board.is_stopped ? "interrupted" : "fail");
}

// Columns a text takes on a terminal: one per character, UTF-8 or not.
static size_t boardsShowWidth(const std::string &text)
{
  size_t width = 0;

  for (unsigned char ch : text)
  {
    width += (ch & 0xC0) != 0x80 ? 1 : 0;
  }
  return width;
}

// The last characters of text that fit width columns, or the whole.
static std::string boardsShowTail(const std::string &text, size_t width)
{
  size_t skip = boardsShowWidth(text) > width ? boardsShowWidth(text) - width : 0;
  size_t at   = 0;

  for (; at < text.size() && skip > 0; at++)
  {
    // A character's continuation bytes go with it.
    while (at + 1 < text.size() && ((unsigned char)text[at + 1] & 0xC0) == 0x80)
    {
      at++;
    }
    skip--;
  }
  return text.substr(at);
}

// The first characters of text that fit width columns.
static std::string boardsShowHead(const std::string &text, size_t width)
{
  size_t at = 0;

  for (size_t cols = 0; at < text.size(); at++)
  {
    if (((unsigned char)text[at] & 0xC0) != 0x80 && cols++ == width)
    {
      break;
    }
  }
  return text.substr(0, at);
}

std::string boardsShowFit(const std::string &name, size_t width)
{
  if (boardsShowWidth(name) <= width)
  {
    return name;
  }
  // The tail tells boards apart: a serial number, an address's last number.
  if (width <= 3)
  {
    return boardsShowTail(name, width);
  }
  return "..." + boardsShowTail(name, width - 3);
}

// What a status line or a line of its own says about the board's state.
static std::string boardsShowState(const boards_board_t &board)
{
  char text[96];

  switch (board.state)
  {
    case BOARDS_WAITING:
      return "waiting";
    case BOARDS_NEVER:
      return "not started";
    case BOARDS_RUNNING:
      if (board.progress.p_step == nullptr)
      {
        return "starting";
      }
      if (board.progress.percent >= 0 && boardsShowHasPercent(board.progress.p_step))
      {
        snprintf(text, sizeof(text), "%-12s %3d%%", board.progress.p_step, board.progress.percent);
        return text;
      }
      return board.progress.p_step;
    default:
      break;
  }
  if (board.is_ok)
  {
    return "ok";
  }
  if (board.is_stopped)
  {
    return board.step == "-" ? "interrupted" : "interrupted in " + board.step;
  }
  snprintf(text, sizeof(text), "fail %s 0x%04X", board.step.c_str(), (unsigned)board.err);
  std::string state = text;
  if (boards_show_watch && apErrName(board.err) != nullptr)
  {
    state += std::string(" ") + apErrName(board.err);
  }
  if (!board.end.is_exit)
  {
    state += std::string(" (") + board.end.how + ")";
  }
  return state;
}

// Widths of the name and state columns on a terminal of cols columns. A
// line takes one column less than the terminal, which some terminals wrap
// at once; the state column keeps its need while the names can give room.
static void boardsShowColumns(const std::vector<std::string> &states, const std::vector<boards_board_t> &boards,
                              size_t cols, size_t *p_name_w, size_t *p_state_w)
{
  size_t fixed     = 2 + 1 + BOARDS_SECS_WIDTH;
  size_t room      = cols > fixed + 1 ? cols - 1 - fixed : 0;
  size_t name_need = 0;

  for (size_t i = 0; i < boards.size(); i++)
  {
    name_need           = std::max(name_need, boardsShowWidth(boards[i].item.shown));
    boards_show.state_w = std::max(boards_show.state_w, boardsShowWidth(states[i]));
  }
  *p_name_w  = std::min(name_need, std::max(room > boards_show.state_w ? room - boards_show.state_w : 0,
                                            (size_t)BOARDS_NAME_MIN));
  *p_state_w = std::min(boards_show.state_w, room > *p_name_w ? room - *p_name_w : 0);
}

// text in a column of width: cut or filled with blanks.
static std::string boardsShowPad(const std::string &text, size_t width)
{
  std::string head = boardsShowHead(text, width);

  return head + std::string(width - boardsShowWidth(head), ' ');
}

static void boardsShowLine(const boards_board_t &board, const std::string &state, size_t name_w, size_t state_w,
                           size_t cols)
{
  char secs[32];

  snprintf(secs, sizeof(secs), " %6.1f s", boardsShowSeconds(board));
  std::string line = boardsShowPad(boardsShowFit(board.item.shown, name_w), name_w) + "  " +
                     boardsShowPad(state, state_w) + secs;
  // However narrow the terminal, a line never wraps: it could not be redrawn.
  fprintf(stderr, "\r\033[K%s\n", boardsShowHead(line, cols - 1).c_str());
}

void boardsShowStart(const std::vector<boards_board_t> &boards)
{
  uint32_t rows = boardsPortTermRows();

  boards_show         = boards_show_t();
  boards_show.state_w = BOARDS_STATE_MIN;
  // Lines that scroll off cannot be redrawn: then a line per event instead.
  boards_show.is_term = rows > boards.size();
}

void boardsShowBoard(const boards_board_t &board)
{
  if (boards_show.is_term)
  {
    return;
  }
  if (board.state == BOARDS_RUNNING)
  {
    fprintf(stderr, "%s: started\n", board.item.shown.c_str());
  }
  else if (board.state == BOARDS_ENDED)
  {
    fprintf(stderr, "%s: %s, %.1f s%s%s\n", board.item.shown.c_str(), boardsShowState(board).c_str(),
            boardsShowSeconds(board), board.is_ok ? "" : ", see ", board.is_ok ? "" : board.log_path.c_str());
  }
}

// Above the status lines: they are taken away, a line printed where they
// began, and drawn again below it at the next tick.
static void boardsShowClear(void)
{
  if (boards_show.is_term && boards_show.lines > 0)
  {
    fprintf(stderr, "\033[%uA\r\033[J", (unsigned)boards_show.lines);
    boards_show.lines = 0;
  }
}

void boardsShowNote(const std::string &line)
{
  boardsShowClear();
  fprintf(stderr, "%s\n", line.c_str());
}

void boardsShowWarn(const std::string &line)
{
  boardsShowClear();
  apWarn("%s\n", line.c_str());
}

// --json without a terminal: the boards' events are sent on as they come.
static void boardsShowRelay(std::vector<boards_board_t> *p_boards)
{
  if (millis() - boards_show.tick_ms < BOARDS_RELAY_MS)
  {
    return;
  }
  boards_show.tick_ms = millis();
  for (boards_board_t &board : *p_boards)
  {
    if (board.state == BOARDS_RUNNING)
    {
      boardsShowTake(&board);
    }
  }
}

void boardsShowTick(std::vector<boards_board_t> *p_boards, bool is_final)
{
  if (!boards_show.is_term && apEventIsOn())
  {
    boardsShowRelay(p_boards);
    return;
  }
  if (!boards_show.is_term || (!is_final && boards_show.lines > 0 && millis() - boards_show.tick_ms < BOARDS_TICK_MS))
  {
    return;
  }
  boards_show.tick_ms = millis();
  if (boards_show.lines > 0)
  {
    fprintf(stderr, "\033[%uA", (unsigned)boards_show.lines);
  }
  uint32_t                 cols = boardsPortTermCols();
  std::vector<std::string> states;
  size_t                   name_w;
  size_t                   state_w;

  cols = cols > 1 ? cols : BOARDS_TERM_COLS;
  for (boards_board_t &board : *p_boards)
  {
    if (board.state == BOARDS_RUNNING)
    {
      boardsShowTake(&board);
    }
    states.push_back(boardsShowState(board));
  }
  boardsShowColumns(states, *p_boards, cols, &name_w, &state_w);
  for (size_t i = 0; i < p_boards->size(); i++)
  {
    boardsShowLine((*p_boards)[i], states[i], name_w, state_w, cols);
  }
  boards_show.lines = (uint32_t)p_boards->size();
}

// Only runs are drawn while the children are waited for, and each shows its
// seconds: a terminal has something new at every tick.
uint32_t boardsShowNextMs(void)
{
  if (!boards_show.is_term && apEventIsOn())
  {
    uint32_t spent = millis() - boards_show.tick_ms;
    return spent >= BOARDS_RELAY_MS ? 0 : BOARDS_RELAY_MS - spent;
  }
  if (!boards_show.is_term)
  {
    return BOARDS_PORT_FOREVER;
  }
  uint32_t spent = millis() - boards_show.tick_ms;

  return boards_show.lines == 0 || spent >= BOARDS_TICK_MS ? 0 : BOARDS_TICK_MS - spent;
}

static nlohmann::ordered_json boardsShowRecord(const boards_board_t &board)
{
  nlohmann::ordered_json rec;

  rec["board"]     = board.item.name;
  rec["transport"] = board.item.link == BOARDS_LINK_UDP ? "udp" : "serial";
  rec["outcome"]   = boardsShowOutcome(board);
  rec["step"]      = board.is_ok || board.step == "-" ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(board.step);
  rec["err"]       = board.err;
  rec["err_name"]  = apErrName(board.err) != nullptr ? nlohmann::ordered_json(apErrName(board.err))
                                                     : nlohmann::ordered_json(nullptr);
  rec["seconds"]   = board.state == BOARDS_ENDED ? board.run_ms / 1000.0 : 0.0;
  rec["started"]   = board.state == BOARDS_ENDED;
  rec["ended"]     = board.state == BOARDS_ENDED ? nlohmann::ordered_json(board.end.how) : nlohmann::ordered_json(nullptr);
  rec["log"]       = board.state == BOARDS_ENDED ? nlohmann::ordered_json(board.log_path) : nlohmann::ordered_json(nullptr);
  rec["report"]    = board.has_report ? nlohmann::ordered_json(board.report_path) : nlohmann::ordered_json(nullptr);
  if (boards_show_watch)
  {
    rec["slot"] = board.slot;
    rec["usb"]  = {{"vid_pid", board.port.vid_pid},
                   {"serial", board.port.serial.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(board.port.serial)},
                   {"location", board.port.location.empty() ? nlohmann::ordered_json(nullptr)
                                                            : nlohmann::ordered_json(board.port.location)}};
  }
  return rec;
}

// A board's line on standard output: its outcome, or with --info the line
// a single --info run prints ("-" for what a board that did not answer
// could not tell).
static void boardsShowSummaryLine(const arg_option_t *args, const boards_board_t &board)
{
  if (args->is_info)
  {
    std::vector<std::string> device = board.device;
    device.resize(5, "-");
    apOutPrintf("%s\t%s\t%s\t%s\t%s\t%s\n", board.item.shown.c_str(), board.is_ok ? device[0].c_str() : "-",
                device[1].c_str(), device[2].c_str(), device[3].c_str(), device[4].c_str());
    return;
  }
  printf("%s\t%s\t%s\t0x%04X\t%.1f", board.item.shown.c_str(), boardsShowOutcome(board),
         board.is_ok ? "-" : board.step.c_str(), (unsigned)board.err,
         board.state == BOARDS_ENDED ? board.run_ms / 1000.0 : 0.0);
  // The station's runs share ports: the slot and the board's serial number tell them apart.
  if (boards_show_watch)
  {
    printf("\t%s\t%s", utilEscapeString(board.slot).c_str(),
           board.port.serial.empty() ? "-" : utilEscapeString(board.port.serial).c_str());
  }
  printf("\n");
}

// What each code the summary shows means, once per code and link (a serial
// board's hint names -b, a UDP board's the network; the summary names the
// boards).
static void boardsShowTellCodes(const std::vector<boards_board_t> &boards)
{
  std::set<std::pair<uint16_t, bool>> told;

  for (const boards_board_t &board : boards)
  {
    bool is_udp = board.item.link == BOARDS_LINK_UDP;
    if (!board.is_ok && board.err != 0 && told.insert({board.err, is_udp}).second)
    {
      apErrSetLink(is_udp, nullptr);
      apErrTell(board.err);
    }
  }
}

bool boardsShowSummary(const arg_option_t *args, const char *p_job, const std::string &dir, const std::vector<boards_board_t> &boards,
                       int status)
{
  nlohmann::ordered_json doc;
  uint32_t               ok_count = 0;

  doc["boards_version"] = BOARDS_JSON_VERSION;
  doc["job"]            = p_job;
  if (args->has_image_check)
  {
    doc["image"]      = args->p_compare != nullptr ? args->p_compare : args->file_str;
    doc["image_size"] = args->image_check.size;
    doc["image_crc"]  = args->image_check.crc;
    doc["image_kind"] = imageKindName((image_kind_t)args->image_check.kind);
  }
  if (args->p_read != nullptr)
  {
    doc["read_dir"] = args->p_read;
  }
  if (boards_show_watch)
  {
    doc["watch"] = true;
  }
  doc["status"] = status;
  doc["boards"] = nlohmann::ordered_json::array();
  for (const boards_board_t &board : boards)
  {
    boardsShowSummaryLine(args, board);
    doc["boards"].push_back(boardsShowRecord(board));
    ok_count += board.is_ok ? 1 : 0;
  }
  fflush(stdout);
  fprintf(stderr, "%u of %u board%s %s; logs and reports in %s\n", (unsigned)ok_count, (unsigned)boards.size(),
          boards.size() == 1 ? "" : "s", boardsRunDone(args), dir.c_str());
  boardsShowTellCodes(boards);

  apEventRecord(doc);
  // Board names come from the command line and may not be UTF-8.
  std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  if (!apSaveFile((dir + "/boards.json").c_str(), text.data(), text.size()))
  {
    fprintf(stderr, "%s/boards.json: not written: %s\n", dir.c_str(), strerror(errno));
    return false;
  }
  return true;
}
