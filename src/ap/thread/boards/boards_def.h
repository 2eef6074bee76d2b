#ifndef SRC_AP_THREAD_BOARDS_BOARDS_DEF_H_
#define SRC_AP_THREAD_BOARDS_BOARDS_DEF_H_

#include <string>
#include <vector>

#include "ap_def.h"
#include "boards_port.h"
#include "scan.h"
#include "uart_list.h"

typedef enum
{
  BOARDS_LINK_SERIAL,
  BOARDS_LINK_UDP,
} boards_link_t;

// One item of the list, decided before anything starts. Named, as a record
// whose fields start cleared must be for clang.
typedef struct boards_item_s
{
  std::string   text;     // as the list gives it
  bool          is_scan;  // "scan": stands for the boards a scan finds
  boards_link_t link;
  std::string   name;            // the device path, or A.B.C.D:PORT: the child's -p and the summary's board
  std::string   shown;           // the name as standard output and error show it: escaped, so it can
                                 // neither break a line nor forge one (boards.json keeps it whole)
  std::string   key;             // equal for two names of the same board
  std::string   file;            // stem of its log and report file names, unique in the folder
  bool          is_usb = false;  // named by what it is (usb:...): with --watch a slot the port list fills
  ap_addr_usb_t usb    = {};
  uart_info_t   port;  // a serial port the list found: what the port list shows of it
} boards_item_t;

typedef enum
{
  BOARDS_WAITING,  // not started yet (--jobs)
  BOARDS_RUNNING,
  BOARDS_ENDED,
  BOARDS_NEVER,  // a stop request came before its turn, or it could not start
} boards_state_t;

// What the child's transcript shows so far.
typedef struct
{
  const char *p_step;   // the step under way, by its report name
  int         percent;  // of the write loop; -1 before it
  uint64_t    pos;      // bytes of the log taken
  std::string line;     // the line not finished yet
  bool        is_long;  // it outgrew what a line may hold: none of it is an event
} boards_progress_t;

typedef struct
{
  boards_item_t            item;
  boards_state_t           state;
  boards_proc_t            proc;
  boards_end_t             end;
  uint32_t                 start_ms;
  uint32_t                 run_ms;  // from start to end
  boards_progress_t        progress;
  bool                     is_ok;       // flashed: its update answered OK
  bool                     is_stopped;  // not flashed, stopped by a stop request
  bool                     has_report;
  std::string              step;  // the failing step; "-" when ok or not known
  uint16_t                 err;   // that step's code
  std::string              log_path;
  std::string              report_path;
  std::vector<std::string> device;   // --info: the report's mode and four texts, "-" for what is not known
  std::vector<std::string> argv;     // the child's command line after the program
  std::string              slot;     // --watch: the slot's text
  uart_info_t              port;     // --watch: the port the slot found
  bool                     is_view;  // --watch: a slot's copy of its run, whose log the run itself takes
} boards_board_t;

// --- list (boards_list.cpp) ---

// Splits LIST at commas (blanks around an item are dropped) and decides each
// item. With -m udp (is_udp) every item is an address or a host name, as -p
// is; otherwise an item with three dots or a ":PORT" is a UDP address and
// any other a serial port. A broadcast names no one board and is refused.
// False, with the reason on standard error, when an item is refused.
// A USB selector (usb:...) is resolved through the port list as -p's is,
// unless is_slot (--watch: it names a slot, filled as boards come).
bool boardsListParse(const char *p_list, bool is_udp, bool is_slot, std::vector<boards_item_t> *p_items);

// The item of a board a scan found.
boards_item_t boardsListFromScan(const scan_board_t &board);

// False, with the names on standard error, when one board is named twice.
bool boardsListCheckTwice(const std::vector<boards_item_t> &items);

// A file name stem for a board name: letters, digits, '.', '-' and '_' kept,
// every other byte '_', no leading '_' or '.', never a name Windows keeps
// for a device (CON, COM1, ...).
std::string boardsListSafeName(const std::string &name);

// Gives each item its unique file stem (taken case-insensitively; "boards"
// stays free for boards.json).
void boardsListNameFiles(std::vector<boards_item_t> *p_items);

// --- children (boards_run.cpp) ---

// Runs every board, at most jobs at once, until all have ended; a stop
// request is passed on and the rest never start. False when a child cannot
// be started for want of the executable.
bool boardsRun(const arg_option_t *args, const std::string &dir, std::vector<boards_board_t> *p_boards);

// Starts the run of one board (state RUNNING, or NEVER when it cannot
// start); the runs' record must have been made by boardsRunPrepare.
bool     boardsRunPrepare(const arg_option_t *args);
void     boardsRunStartOne(const arg_option_t *args, boards_board_t *p_board);
// A child that ended: its outcome from its end and report, its ledger line.
void     boardsRunEndOne(boards_board_t *p_board);
// Passes a stop request on to the running children (once), and ends those
// still running 10 s later; waiting boards become NEVER.
void     boardsRunStopAll(std::vector<boards_board_t> *p_boards);
uint32_t boardsRunWaitLeft(void);  // ms until boardsRunStopAll would end the children
bool     boardsRunIsStopping(void);
bool     boardsRunLedgerOk(void);  // every ledger line so far was written whole

// What each board's run does, as the summary words it ("flashed", "read").
const char *boardsRunDone(const arg_option_t *args);

// --- the station (boards_watch.cpp) ---

// Watches the slots items name (--watch) and flashes each board that comes
// into a free slot, one run per board appended to p_runs, until a stop
// request or args->count boards; returns once every run has ended. False
// when it could not start.
bool boardsWatch(const arg_option_t *args, const std::string &dir, const std::vector<boards_item_t> &items,
                 std::vector<boards_board_t> *p_runs);

// --- display and records (boards_show.cpp) ---

// A line of its own on standard error, kept above a terminal's status lines;
// a warning is also a warning event (--json).
void boardsShowNote(const std::string &line);
void boardsShowWarn(const std::string &line);

// The status lines name failures' codes (the station's display).
void boardsShowSetWatch(bool is_watch);

// "ok", "fail" or "interrupted".
const char *boardsShowOutcome(const boards_board_t &board);

// A board's name cut to width columns from the left, behind "...", so the
// end that tells boards apart stays.
std::string boardsShowFit(const std::string &name, size_t width);

// Reads what the log gained since the last call into p_board->progress.
void boardsShowTake(boards_board_t *p_board);
void boardsShowStart(const std::vector<boards_board_t> &boards);
void boardsShowBoard(const boards_board_t &board);  // one started or ended
// Redraws a terminal's status lines (a few times a second, and when final).
void boardsShowTick(std::vector<boards_board_t> *p_boards, bool is_final);
// The summary on standard output and DIR/boards.json.
bool boardsShowSummary(const arg_option_t *args, const char *p_job, const std::string &dir, const std::vector<boards_board_t> &boards,
                       int status);

// Milliseconds until boardsShowTick has something to redraw while no board
// starts or ends: the next redraw on a terminal, BOARDS_PORT_FOREVER where
// nothing is drawn.
uint32_t boardsShowNextMs(void);

#endif
