#ifndef TESTS_SUPPORT_FAULT_MATRIX_H_
#define TESTS_SUPPORT_FAULT_MATRIX_H_

// Faults of the device and the line at every step of the download and of the
// audio stream, over a pseudo-terminal and over UDP loopback. The cells are
// generated from three tables (steps, faults, transports); each cell's
// expected outcome follows from the step's attempts and time-outs:
//   - a fault the attempts absorb (one lost or damaged answer to a retried
//     command, anything on an end whose answer is ignored) ends with status 0
//     and a complete job;
//   - a fault that outlasts them prints the step's failure line with the
//     error code the fault produces and ends with status 1;
//   - every run ends within a bound derived from the same attempts and
//     time-outs, with the closing lines, the port released and the tool gone.
//
// Where a step's request stands in the run (the Kth request of its command,
// the Nth of the whole run) is worked out from the image length, the block
// size of the link and the device's first room report, not written down.

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "devsim.h"

namespace fault_matrix {

enum fm_job_t
{
  FM_DOWN,
  FM_AUDIO,
};

// Which request of its command a step is, in a fault-free run.
enum fm_place_t
{
  FM_PLACE_FIRST,  // the first request of the command
  FM_PLACE_BLOCK,  // the second block: one in the middle of the write loop or stream
  FM_PLACE_TAG,    // the write after the image's last block
};

// One step of a job: its command, its place in the run, and the attempts and
// time-out the tool gives it.
struct fm_step_t
{
  const char           *name;
  uint16_t              cmd;
  fm_place_t            place;
  bool                  serial_only;  // answered on a serial link only (UDP blocks go unanswered)
  unsigned              attempts;
  unsigned              timeout_ms;
  bool                  ignored;        // its answer is not judged
  bool                  record;         // its answer must carry a record of a fixed length
  std::vector<uint16_t> refusals;       // device codes worth refusing it with
  bool                  probe = false;  // asking it changes nothing: its extra answers are harmless
};

// How a fault ends up, given the step's attempts.
enum fm_effect_t
{
  FM_EFFECT_EVERY,     // every answer of the step: outlasts its attempts
  FM_EFFECT_ONCE,      // the first answer only: a retried step absorbs it
  FM_EFFECT_NONE,      // the tool takes it in its stride
  FM_EFFECT_PERSISTS,  // the device stays away: the steps after it fail too
  FM_EFFECT_STRAYS,    // packets ahead of every answer from this step on: dropped
                       // once the device has echoed a request's code; before
                       // that they are taken for answers, and the first step
                       // that checks its answer's length fails with 0x0023
  // A device that does not echo (every answer looks alike but for its
  // length): one answer too many is taken by a later request or found
  // before a send, and the run must end out of step at the check before
  // verify or before update, never with a success.
  FM_EFFECT_SURPLUS,  // the step's answer comes twice: the second is taken by
                      // the next step's request
  FM_EFFECT_HELD,     // the step's first answer comes just ahead of the next:
                      // a retry takes it and its own is one too many, an
                      // unretried step fails, an ignored one hands it on
  // A device that echoes, whose answers are matched by code, but whose
  // consecutive requests may share one: one answer too many there shifts
  // them, and the run ends out of step (the download at the check before
  // verify, the stream at its end), the probe's extra answers aside.
  FM_EFFECT_LATE_ONCE,  // the first answer comes just ahead of the retry's:
                        // the retry takes it and its own is one too many; an
                        // unretried step fails, an ignored one goes unnoticed
  FM_EFFECT_TWICE,      // the answer comes again ahead of the next: taken by
                        // the next request when it has the same code
};

// The device at the far end: one that echoes its requests' type and code,
// or one whose answers carry code 0, or packet type 2.
enum fm_device_t
{
  FM_DEV_ECHO,
  FM_DEV_CODE0,
  FM_DEV_TYPE2,
};

// Which device codes a fault is tried with.
enum fm_codes_t
{
  FM_CODES_NONE,   // one cell, no code
  FM_CODES_ALL,    // a cell per refusal code of the step
  FM_CODES_FIRST,  // one cell, the step's first refusal code
};

struct fm_cell_t;

// One row of the fault table: everything the matrix knows about a fault.
struct fm_fault_t
{
  const char *name;
  fm_effect_t effect;
  uint16_t    err;  // code the step fails with; 0: the cell's refusal code
  fm_codes_t  codes;
  bool        holds_line;  // the test stops the line taking the tool's output
  bool        check_cpu;   // the tool must not spin while it lasts
  bool (*exists)(const fm_cell_t &c);
  std::vector<std::string> (*sim_args)(const fm_cell_t &c);
};

struct fm_cell_t
{
  std::string       name;
  fm_job_t          job;
  devsim_link_t     link;
  fm_device_t       device = FM_DEV_ECHO;
  fm_step_t         step;
  const fm_fault_t *fault;
  uint16_t          code;       // refusal code
  unsigned          occ;        // the step's request: the occ-th of its command
  unsigned          req;        // and the req-th of the run; 0 when not known ahead
  unsigned          block = 0;  // the download's --block-size; 0: the link's default
};

// Image and WAV sizes: several blocks on both transports.
#define FM_IMAGE_LEN 2500u  // serial: 10 blocks of 256; UDP: 3 of 1024
#define FM_WAV_LEN   (1024u + 8000u)

#define FM_BLOCK_SERIAL 256u  // image bytes per write request
#define FM_BLOCK_UDP    1024u
#define FM_REBOOT_MS    3500u
// Start-up, the fault-free steps and a loaded machine's scheduling.
#define FM_SLACK_MS 8000u

// The steps of the download and of the stream, in run order.
const std::vector<fm_step_t> &fmDownSteps(void);
const std::vector<fm_step_t> &fmAudioSteps(void);

// The commands of a fault-free run of the job, in order, as far as they
// are known ahead; a download's blocks of block bytes (0: the link's).
std::vector<uint16_t> fmRunRequests(fm_job_t job, devsim_link_t link, unsigned block = 0);

// The simulator options of a device that echoes or not.
std::vector<std::string> fmDeviceArgs(fm_device_t device);

// The wait for an acknowledged audio block of the matrix's stream.
unsigned fmAudioWriteMs(void);

std::string fmHex(unsigned v);

// Every cell of a job over the given links, in table order, against a
// device that echoes.
std::vector<fm_cell_t> fmCells(fm_job_t job, const std::vector<devsim_link_t> &links);

// The download's cells against a device that does not echo, over one link:
// every step whose answer, late once, twice, or lost once and then twice
// (each of the last two hiding a refusal of the next request), leaves one
// answer too many that a request after it would take; only the last two
// when only_hiding.
std::vector<fm_cell_t> fmNoEchoCells(devsim_link_t link, fm_device_t device, bool only_hiding);

// The download's write steps (a block in the loop, the tag after it) under
// every fault of the main table, with each of the given --block-size values.
std::vector<fm_cell_t> fmBlockSizeCells(devsim_link_t link, const std::vector<unsigned> &blocks);

// Runs one cell: simulator, tool, and every check of its outcome.
void fmRunCell(const fm_cell_t &c);

inline void PrintTo(const fm_cell_t &c, std::ostream *os)
{
  *os << c.name;
}

// After the tool has ended, a new opener can take the port: "" when it can
// (or the device went away), the reason otherwise.
std::string fmPortFree(const std::string &path);

// The last n bytes of s.
std::string fmTail(const std::string &s, size_t n);

}  // namespace fault_matrix

#endif
