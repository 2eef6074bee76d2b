#ifndef SRC_AP_AP_CONTROL_H_
#define SRC_AP_AP_CONTROL_H_

#include "ap_def.h"

// Control of the board beyond a download's own sequence: the jobs --jump
// and --erase, and the pieces the download and --compare take from here
// (the reset lines, the jump, the boot check of --confirm-boot, the range
// check and the line of --dry-run). Every request goes through the
// bootloader client (boot.h) over the link apLinkOpen opened; a step
// reports itself to the run report under the step number it is given (a
// download's REPORT_DOWN_* or a look's REPORT_LOOK_*). Main thread only.

// The jobs (rows of ap_job.cpp): true when they did what was asked.
bool apControlJump(const arg_option_t *p_opt);
bool apControlErase(const arg_option_t *p_opt);

// Own check of the compare's row: --confirm-boot only beside --jump. False
// with the reason told through apRefuse (the command line is refused).
bool apControlCheckCompare(const arg_option_t *p_opt);

typedef enum
{
  CTL_OK,
  CTL_FAIL,   // said why
  CTL_ABORT,  // interrupted: nothing said
} ctl_res_t;

// Pulses the reset line of --reset (is_after false: into the bootloader,
// before read info; what the board sent meanwhile is dropped) or of
// --after-reset (to start the firmware), then gives the board as long
// again to start. Prints "reset      : LINE, N ms" (after: "after reset:
// ...") unless is_quiet. CTL_FAIL when the port refused its lines.
ctl_res_t apControlReset(const arg_option_t *p_opt, bool is_after, uint32_t step, bool is_quiet);

// Asks the bootloader to start the firmware it holds: the link proven in
// step first, the answer settled after. Prints "firm jump  : OK, Nms" or
// its failure lines.
ctl_res_t apControlStart(uint32_t step);

// --confirm-boot, after an accepted update or jump: asks read info, then
// the firmware-version record, until the board answers in firmware mode
// with p_expect's version or the seconds pass; over UDP it follows the
// board's answers from its address. Prints "boot check : OK, VERSION, N ms"
// or "boot check : Fail, " and what the board said last.
ctl_res_t apControlBootCheck(const arg_option_t *p_opt, const firm_ver_t *p_expect, uint32_t step);

// --dry-run: reads the last byte of the range [addr, addr + length) to
// learn that the board's area holds it. Prints "range check: OK, ..." or
// its failure.
ctl_res_t apControlRangeCheck(const arg_option_t *p_opt, uint32_t addr, uint32_t length, uint32_t step);

// --dry-run's line: what would have been erased, written and started, then
// that nothing of it was (in the run report too).
void apControlDryLine(uint32_t erase_len, uint32_t write_len, bool is_start);

#endif
