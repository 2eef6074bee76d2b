// --watch: the station. Each item of the list is a slot; the port list
// (uart_list.h) says which boards are in, the system's notifications (or a
// listing every UART_WATCH_LIST_MS) say when that may have changed, and
// each board that comes into a free slot is flashed by a child process as
// --boards flashes one. A board left in its slot is not flashed again; its
// slot waits for it to go, then for the next board.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "ap_err.h"
#include "ap_event.h"
#include "ap_select.h"
#include "boards_def.h"
#include "bsp.h"
#include "util.h"

// A board whose port went away during its run (its own USB restarting
// with the new firmware) and comes back within this long after the run is
// that board, not the next one.
#define WATCH_SAME_BOARD_MS 5000

typedef struct
{
  boards_item_t item;
  std::string   shown;
  bool          is_kind;    // usb:VID:PID: any port of that kind
  bool          has_board;  // a board is in the slot: its port is there
  uart_info_t   port;       // that board's port
  int           run;        // the slot's latest run in the session's list, -1 before the first
  bool          gone_in_run;
  uint32_t      end_ms;          // when that run ended
  std::string   flashed_serial;  // the serial number of the board this slot flashed last, ok
  uint32_t      runs;            // the slot's runs so far, for file names
  bool          is_kept;         // the board in it has that serial number: it stays unflashed
  std::string   told;            // its state as the last slot event told it ("" before the first)
} watch_slot_t;

typedef struct
{
  std::vector<watch_slot_t> slots;
  uint32_t                  started;
  bool                      has_notes;  // the system tells when ports come and go
  bool                      is_listed;  // the list was read at least once
  uint32_t                  list_ms;
  std::string               dir;
} watch_t;

static watch_t watch_node;

// What tells two boards in one port apart.
static std::string watchIdentity(const uart_info_t &port)
{
  return port.node + "\n" + port.vid_pid + "\n" + port.serial + "\n" + port.location;
}

static bool watchSlotTakes(const watch_slot_t &slot, const uart_info_t &port)
{
  if (slot.item.is_usb)
  {
    return apSelectMatch(slot.item.usb, port);
  }
  // Resolved now: a by-id link of a board not plugged in yet leads nowhere
  // when the list is read, and to the board's port once it is in.
  return port.by_id == slot.item.name || uartListKey(port.node) == uartListKey(slot.item.name);
}

static bool watchRunIsGoing(const std::vector<boards_board_t> &runs, const watch_slot_t &slot)
{
  return slot.run >= 0 && runs[(size_t)slot.run].state == BOARDS_RUNNING;
}

// Starts the run of the board that came into the slot.
static void watchStart(const arg_option_t *args, watch_slot_t *p_slot, std::vector<boards_board_t> *p_runs)
{
  boards_board_t board = {};

  p_slot->runs++;
  board.item             = p_slot->item;
  board.item.name        = p_slot->port.node;
  board.item.shown       = utilEscapeString(p_slot->port.node);
  board.item.file        = p_slot->item.file + "-" + std::to_string(p_slot->runs);
  board.item.link        = BOARDS_LINK_SERIAL;
  board.slot             = p_slot->item.text;
  board.port             = p_slot->port;
  board.step             = "-";
  board.log_path         = watch_node.dir + "/" + board.item.file + ".log";
  board.report_path      = watch_node.dir + "/" + board.item.file + ".json";
  board.progress.p_step  = nullptr;
  board.progress.percent = -1;
  p_runs->push_back(board);
  p_slot->run         = (int)p_runs->size() - 1;
  p_slot->gone_in_run = false;
  watch_node.started++;
  boardsRunStartOne(args, &p_runs->back());
}

// Whether the board now in the slot is the one it had (and so not to be
// flashed again), saying so once.
static bool watchIsSameBoard(watch_slot_t *p_slot)
{
  bool is_back = p_slot->run >= 0 && p_slot->gone_in_run && millis() - p_slot->end_ms < WATCH_SAME_BOARD_MS;

  if (is_back)
  {
    p_slot->gone_in_run = false;
    return true;
  }
  if (!p_slot->port.serial.empty() && p_slot->port.serial == p_slot->flashed_serial)
  {
    p_slot->is_kept = true;
    boardsShowNote(p_slot->shown + ": " + apSelectDescribe(p_slot->port) +
                   " has the serial number of the board flashed last in this slot: not flashed again");
    return true;
  }
  return false;
}

// The boards that went away since the last look.
static void watchSeeGone(const std::vector<uart_info_t> &ports, const std::vector<std::string> &gone,
                         std::vector<boards_board_t> *p_runs)
{
  for (watch_slot_t &slot : watch_node.slots)
  {
    if (!slot.has_board)
    {
      continue;
    }
    bool is_there = std::find(gone.begin(), gone.end(), slot.port.node) == gone.end() &&
                    std::any_of(ports.begin(), ports.end(), [&](const uart_info_t &port) {
                      return watchIdentity(port) == watchIdentity(slot.port);
                    });
    if (is_there)
    {
      continue;
    }
    slot.has_board   = false;
    slot.is_kept     = false;
    slot.gone_in_run = slot.gone_in_run || watchRunIsGoing(*p_runs, slot);
    boardsShowNote(slot.shown + ": board removed (" + apSelectDescribe(slot.port) + ")");
  }
}

static bool watchIsHeld(const uart_info_t &port)
{
  for (const watch_slot_t &slot : watch_node.slots)
  {
    if (slot.has_board && slot.port.node == port.node)
    {
      return true;
    }
  }
  return false;
}

// Gives each free slot the board that came into it: slots that name one
// port first, then those that take any port of a kind.
static void watchSeeNew(const arg_option_t *args, const std::vector<uart_info_t> &ports,
                        std::vector<boards_board_t> *p_runs)
{
  for (int pass = 0; pass < 2; pass++)
  {
    for (watch_slot_t &slot : watch_node.slots)
    {
      if (slot.has_board || slot.is_kind != (pass == 1))
      {
        continue;
      }
      for (const uart_info_t &port : ports)
      {
        if (!watchSlotTakes(slot, port) || watchIsHeld(port))
        {
          continue;
        }
        if (watchRunIsGoing(*p_runs, slot))
        {
          // The last run still ends: a port back during it is that board
          // (its USB restarting); another waits for the slot to be free.
          if (slot.gone_in_run)
          {
            slot.has_board   = true;
            slot.port        = port;
            slot.gone_in_run = false;
          }
          break;
        }
        slot.has_board = true;
        slot.port      = port;
        if (watchIsSameBoard(&slot))
        {
          break;
        }
        boardsShowNote(slot.shown + ": board in: " + apSelectDescribe(port));
        if (bspIsAborted() || (args->count != 0 && watch_node.started >= args->count))
        {
          break;  // not flashed: the session is ending
        }
        watchStart(args, &slot, p_runs);
        break;
      }
    }
  }
}

// Reads the port list and acts on what changed.
static void watchSurvey(const arg_option_t *args, std::vector<boards_board_t> *p_runs)
{
  std::vector<uart_info_t> ports;
  std::vector<std::string> gone;
  std::string              why;
  bool                     is_due = !watch_node.is_listed || !watch_node.has_notes ||
                !(millis() - watch_node.list_ms < UART_WATCH_LIST_MS * 10);

  // Taken every time, so the handle is not left ready.
  if (!uartWatchTake(&gone) && !is_due)
  {
    return;
  }
  watch_node.list_ms = millis();
  if (!uartListPorts(&ports, &why))
  {
    if (!watch_node.is_listed)
    {
      boardsShowWarn("--watch: the serial ports cannot be listed: " + why);
    }
    return;
  }
  watch_node.is_listed = true;
  std::sort(ports.begin(), ports.end(),
            [](const uart_info_t &a, const uart_info_t &b) { return utilNameLess(a.name, b.name); });
  watchSeeGone(ports, gone, p_runs);
  watchSeeNew(args, ports, p_runs);
}

// A run that ended: the slot keeps its board until the board goes.
static void watchEnded(std::vector<boards_board_t> *p_runs)
{
  for (watch_slot_t &slot : watch_node.slots)
  {
    if (slot.run < 0)
    {
      continue;
    }
    boards_board_t *p_board = &(*p_runs)[(size_t)slot.run];
    if (p_board->state == BOARDS_RUNNING && boardsPortReap(&p_board->proc, &p_board->end))
    {
      boardsRunEndOne(p_board);
      slot.end_ms         = millis();
      slot.flashed_serial = p_board->is_ok ? p_board->port.serial : slot.flashed_serial;
    }
  }
}

// The slots as the status lines show them: a slot without a board (and no
// run still ending) is waiting; otherwise its latest run.
static std::vector<boards_board_t> watchViews(std::vector<boards_board_t> *p_runs)
{
  std::vector<boards_board_t> views;

  for (watch_slot_t &slot : watch_node.slots)
  {
    boards_board_t view = {};

    if (slot.run >= 0 && (slot.has_board || watchRunIsGoing(*p_runs, slot)))
    {
      boards_board_t *p_run = &(*p_runs)[(size_t)slot.run];
      if (p_run->state == BOARDS_RUNNING)
      {
        boardsShowTake(p_run);
      }
      view = *p_run;
    }
    else
    {
      view.state = BOARDS_WAITING;
    }
    view.item.shown = slot.shown;
    view.is_view    = true;
    views.push_back(view);
  }
  return views;
}

static ap_event_json_t watchText(const std::string &text)
{
  return text.empty() ? ap_event_json_t(nullptr) : ap_event_json_t(text);
}

// What a slot's event says of the board it shows: its name as its relayed
// events give it, its run's number in the session (as the summary counts
// its lines), its USB identity, and once its run ended the run's outcome
// with its code's hint.
static ap_event_json_t watchSlotDetail(const uart_info_t &port, int run, const boards_board_t *p_ended)
{
  ap_event_json_t detail = {
    {"board", port.node},
    {"run", run + 1},
    {"usb", {{"vid_pid", watchText(port.vid_pid)}, {"serial", watchText(port.serial)}, {"location", watchText(port.location)}}},
  };

  if (p_ended != nullptr)
  {
    detail["step"]     = p_ended->step == "-" ? ap_event_json_t(nullptr) : ap_event_json_t(p_ended->step);
    detail["err"]      = p_ended->err;
    detail["err_name"] = watchText(apErrName(p_ended->err) != nullptr ? apErrName(p_ended->err) : "");
    detail["hint"]     = watchText(apErrHint(p_ended->err));  // as the summary tells it
    detail["seconds"]  = p_ended->run_ms / 1000.0;
  }
  return detail;
}

// The slot's state as its status line shows it, with what the event says
// of it.
static const char *watchSlotState(const watch_slot_t &slot, const std::vector<boards_board_t> &runs,
                                  ap_event_json_t *p_detail)
{
  *p_detail = ap_event_json_t::object();
  if (slot.is_kept)
  {
    *p_detail = watchSlotDetail(slot.port, slot.run, nullptr);
    return "kept";
  }
  if (slot.run < 0 || !(slot.has_board || watchRunIsGoing(runs, slot)))
  {
    return "waiting";
  }
  const boards_board_t &run = runs[(size_t)slot.run];
  switch (run.state)
  {
    case BOARDS_RUNNING:
      *p_detail = watchSlotDetail(run.port, slot.run, nullptr);
      return "running";
    case BOARDS_ENDED:
      *p_detail = watchSlotDetail(run.port, slot.run, &run);
      return boardsShowOutcome(run);
    default:
      *p_detail = watchSlotDetail(run.port, slot.run, nullptr);
      return "not_started";
  }
}

// --json: a slot event for each slot whose state changed since the last.
static void watchTellSlots(const std::vector<boards_board_t> &runs)
{
  if (!apEventIsOn())
  {
    return;
  }
  for (watch_slot_t &slot : watch_node.slots)
  {
    ap_event_json_t detail;
    const char     *p_state = watchSlotState(slot, runs, &detail);
    std::string     told    = std::string(p_state) + "\n" + std::to_string(slot.run);

    if (told == slot.told)
    {
      continue;
    }
    // A run that ended after its board went: its outcome is told before
    // the slot waits again.
    if (slot.run >= 0 && slot.told == "running\n" + std::to_string(slot.run) && strcmp(p_state, "waiting") == 0)
    {
      const boards_board_t &run      = runs[(size_t)slot.run];
      bool                  is_ended = run.state == BOARDS_ENDED;

      apEventSlot(slot.item.text, is_ended ? boardsShowOutcome(run) : "not_started",
                  watchSlotDetail(run.port, slot.run, is_ended ? &run : nullptr));
    }
    slot.told = told;
    apEventSlot(slot.item.text, p_state, detail);
  }
}

static bool watchAnyRunning(const std::vector<boards_board_t> &runs)
{
  return std::any_of(runs.begin(), runs.end(), [](const boards_board_t &b) { return b.state == BOARDS_RUNNING; });
}

static void watchMakeSlots(const std::vector<boards_item_t> &items)
{
  watch_node = watch_t();
  for (const boards_item_t &item : items)
  {
    watch_slot_t slot = {};

    slot.item    = item;
    slot.shown   = utilEscapeString(item.text);
    slot.is_kind = item.is_usb && item.usb.by == AP_ADDR_USB_IDS;
    slot.run     = -1;
    watch_node.slots.push_back(slot);
  }
}

bool boardsWatch(const arg_option_t *args, const std::string &dir, const std::vector<boards_item_t> &items,
                 std::vector<boards_board_t> *p_runs)
{
  std::string why;

  if (!boardsRunPrepare(args))
  {
    return false;
  }
  watchMakeSlots(items);
  watch_node.dir       = dir;
  watch_node.has_notes = uartWatchOpen(&why);
  if (!watch_node.has_notes)
  {
    apWarn("--watch: %s: the ports are listed every %d ms\n", why.c_str(), UART_WATCH_LIST_MS);
  }
  boardsShowSetWatch(true);
  std::vector<boards_board_t> views = watchViews(p_runs);
  boardsShowStart(views);
  watchTellSlots(*p_runs);
  while (true)
  {
    std::vector<boards_proc_t *> running;
    bool                         is_done = args->count != 0 && watch_node.started >= args->count;

    if (bspIsAborted())
    {
      boardsRunStopAll(p_runs);
    }
    if (!bspIsAborted() && !is_done)
    {
      watchSurvey(args, p_runs);
      watchTellSlots(*p_runs);
    }
    is_done = args->count != 0 && watch_node.started >= args->count;
    if ((bspIsAborted() || is_done) && !watchAnyRunning(*p_runs))
    {
      break;
    }
    for (boards_board_t &board : *p_runs)
    {
      if (board.state == BOARDS_RUNNING)
      {
        running.push_back(&board.proc);
      }
    }
    uint32_t ms = boardsShowNextMs();
    ms          = watch_node.has_notes ? ms : std::min(ms, (uint32_t)UART_WATCH_LIST_MS);
    ms          = boardsRunIsStopping() ? std::min(ms, boardsRunWaitLeft()) : ms;
    boardsPortWait(running, !boardsRunIsStopping(), ms, watch_node.has_notes ? uartWatchHandle() : -1);
    watchEnded(p_runs);
    watchTellSlots(*p_runs);
    views = watchViews(p_runs);
    boardsShowTick(&views, false);
  }
  views = watchViews(p_runs);
  boardsShowTick(&views, true);
  watchTellSlots(*p_runs);
  uartWatchClose();
  return true;
}
