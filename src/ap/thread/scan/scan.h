#ifndef SRC_AP_THREAD_SCAN_SCAN_H_
#define SRC_AP_THREAD_SCAN_SCAN_H_

#include <vector>

#include "ap_def.h"

// Lists the boards that answer on UDP. Read-only: it sends read info to the
// address of the options (the broadcast by default), collects every answer
// for args->wait_ms, then sends read version to each board that answered,
// all at once, and collects those answers for at most SCAN_VERSION_WAIT_MS.
// Nothing else is ever sent.
//
// Standard output: one line per board, sorted by address and port:
//   ADDR:PORT <tab> mode <tab> boot name <tab> boot version <tab> firmware name <tab> firmware version
// mode is "bootloader" for 0, else its number; "-" stands for what is not
// known; text from a board is escaped. The count goes to standard error.

#define SCAN_WAIT_DEFAULT_MS 1000
#define SCAN_VERSION_WAIT_MS 1500

// True when at least one board answered.
bool scanMain(const arg_option_t *args);

// A board that answered read info.
typedef struct
{
  uint8_t  ip[4];  // most significant byte first
  uint16_t port;
} scan_board_t;

// The same read info and wait as scanMain, without read version and without
// a word on any stream but a socket failure's: the boards that answered, in
// the order of the list. False when the socket cannot open or an interrupt
// came (no board then).
bool scanFindBoards(const arg_option_t *args, std::vector<scan_board_t> *p_boards);

// True when the last scan heard more senders than it follows (1024): it
// said so on standard error, with the boards left out, and its list is not
// every board that answered.
bool scanIsCut(void);

#endif
