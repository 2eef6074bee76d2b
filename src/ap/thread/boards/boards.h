#ifndef SRC_AP_THREAD_BOARDS_BOARDS_H_
#define SRC_AP_THREAD_BOARDS_BOARDS_H_

#include "ap_def.h"

// Flashes many boards with one image (--boards LIST), each by a child
// process of this same program running an ordinary single-board download
// with a run report, so that one board's failure, hang or crash cannot
// touch another's and each keeps every guarantee of a single run.
//
// Before anything starts, the list is read and refused whole (status 1) when
// an item is no board, a board is named twice, or the log folder already
// holds files. While the children run, standard error shows their progress;
// at the end standard output holds one tab-separated line per board:
//   board <tab> ok|fail <tab> failing step or "-" <tab> 0x%04X code <tab> seconds
// and the log folder holds each child's transcript (<board>.log), its
// report (<board>.json) and boards.json, the outcome of every board.
//
// A stop request (SIGINT, SIGTERM, SIGHUP; the console's on Windows) is
// passed to every child; boardsMain returns once they all have ended.

// p_job names the job each board runs ("download", "info", "read",
// "compare"), as boards.json gives it. True when every board was flashed.
bool boardsMain(const arg_option_t *p_opt, const char *p_job);

// The station (--watch with --boards LIST): LIST names slots, serial ports
// by path or by what they are; each board that comes into a free slot is
// flashed by a child as above, until a stop request or --count boards, then
// the summary of every board of the session. True when every board flashed
// is ok (a stop request that cut no board's run is the session's end).
bool boardsWatchMain(const arg_option_t *p_opt, const char *p_job);

// True when LIST holds the item "scan" (so -p may narrow it).
bool boardsListHasScan(const char *p_list);

// With --boards the list names the boards; -p can only narrow a scan.
// False, with the reason on standard error, when -p is given for a list
// without one: no job runs.
bool boardsCheckPort(const arg_option_t *p_opt);

#endif
