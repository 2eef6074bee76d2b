#ifndef TESTS_SUPPORT_FAULT_MATRIX_JOBS_H_
#define TESTS_SUPPORT_FAULT_MATRIX_JOBS_H_

// The fault matrix's column per job: the download, --info, --read,
// --read-raw, --compare, a download with --read-back, one with --skip-same
// (a board that holds the image, and one that holds another) and the
// stream's control exchanges, each under the simulator's faults of answers
// (late past its time-out once, duplicated, lost, held, unasked, of another
// type, misplaced) at the job's characteristic requests (its first, a block
// in the middle of a read loop, its last), against a board that echoes its
// requests' codes and boards that do not (--answer-cmd, --answer-type), over
// a pseudo-terminal and UDP loopback. The cells are generated from tables of
// columns (a job on a board), steps, faults and links.
//
// Every cell is judged by one oracle, the same for all: status 0 only if
// what the run claims is true, and no line that says OK, identical or
// matches says something that is not:
//   - a download, read-back or skip-same: the board holds the tag and the
//     image byte for byte, as it reads them (a skipped board held them
//     before and after);
//   - --read: the saved file is the board's bytes; without status 0 no file
//     (nor a temporary one) is left at the path;
//   - --compare: "identical" only when the board's bytes are the file's,
//     "matches" only when the board's tag names the file;
//   - --info: the line is this board's (mode and records as it holds them,
//     "-" only for a record the tool said it could not read);
//   - the stream: the board's recording holds the file's frames whole and in
//     order, none sent beyond the room it reported;
// and every run ends within a bound derived from the attempts and
// time-outs of its steps, with its closing lines and the port released.
//
// The boards are such that an answer taken for the wrong request can make a
// false claim: padded images (long runs of one byte value, where a shifted
// answer carries the same bytes and the CRC-16 cannot tell), on a board
// whose last full read block holds a byte other than the image's (a worn
// board, or one whose byte reads back changed once written), beside random
// images; and every board takes a few milliseconds to handle a request, as
// a flash read does, so that an answer one too many comes after the next
// request has gone out rather than before it.

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "fault_matrix.h"

namespace fault_matrix {

enum fj_job_t
{
  FJ_DOWN,
  FJ_INFO,
  FJ_READ,
  FJ_READ_RAW,
  FJ_COMPARE,
  FJ_READ_BACK,
  FJ_SKIP_SAME,
  FJ_STREAM,
};

// What the board holds when the run starts.
enum fj_board_t
{
  FJ_BOARD_FRESH,  // erased
  FJ_BOARD_IMAGE,  // flashed with the image
  FJ_BOARD_WORN,   // flashed with the image, one byte of its last full read block changed since
  FJ_BOARD_OTHER,  // flashed with another build of the same size (that byte differs), its own tag
  FJ_BOARD_TWIN,   // flashed with another build of the same size and the same CRC-16
  FJ_BOARD_FLIP,   // erased; once written, that byte reads back changed (verify sees it whole)
};

enum fj_image_t
{
  FJ_IMAGE_PADDED,
  FJ_IMAGE_RANDOM,
};

#define FJ_OCC_LAST 0  // the last request of its command in the run

// A characteristic request of a job: a step of the job's run (its command,
// attempts and time-out) and which request of its command it is.
struct fj_step_t
{
  fm_step_t step;
  unsigned  occ;        // 1, 2, ... or FJ_OCC_LAST
  bool      is_read;    // a read: its time-out is the link's read time-out
  bool      is_last;    // the last request of the run
  bool      is_costly;  // faults that cost a time-out are played here: the time buys a finding
};

// A column: a job on a board.
struct fj_column_t
{
  const char            *name;
  fj_job_t               job;
  fj_board_t             board;
  fj_image_t             image;
  std::vector<fj_step_t> steps;
};

struct fj_fault_t;

struct fj_cell_t
{
  std::string           name;
  const fj_column_t    *col;
  devsim_link_t         link;
  fm_device_t           device;
  fm_step_t             step;       // the step under the fault, its time-out the link's
  bool                  is_last;    // its request is the last of the run
  bool                  is_costly;  // time-outs are worth spending on it
  const fj_fault_t     *fault;      // nullptr: no fault
  unsigned              occ;        // the request of its command the fault is played at
  unsigned              req;        // and of the run (from 1); 0 when not known ahead
  std::vector<uint16_t> seq;        // the run's requests, as far as they are known ahead
};

// Every cell over the given links, in table order.
std::vector<fj_cell_t> fjCells(const std::vector<devsim_link_t> &links);

// Runs one cell: simulator, tool, and the oracle.
void fjRunCell(const fj_cell_t &c);

inline void PrintTo(const fj_cell_t &c, std::ostream *os)
{
  *os << c.name;
}

}  // namespace fault_matrix

#endif
