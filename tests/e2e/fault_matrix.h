#ifndef TESTS_E2E_FAULT_MATRIX_H_
#define TESTS_E2E_FAULT_MATRIX_H_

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

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "audio_e2e.h"
#include "devsim.h"
#include "download_run.h"
#include "proc.h"

namespace fault_matrix {

enum fm_job_t
{
  FM_DOWN,
  FM_AUDIO,
};

// One step of a job, as the device sees it: the command, which request of
// that command it is, and the attempts and time-out the tool gives it.
struct fm_step_t
{
  const char *name;
  uint16_t    cmd;
  unsigned    occ_serial;     // the Kth request of cmd over a serial link
  unsigned    occ_udp;        // and over UDP (0: the step has no answer there)
  unsigned    req_serial;     // the Nth request of the whole run
  unsigned    req_udp;
  unsigned    attempts;
  unsigned    timeout_ms;
  bool        ignored;        // its answer is not judged
  std::vector<uint16_t> refusals;  // device codes worth refusing it with
};

enum fm_fault_t
{
  FM_LOST_ONCE,     // the first answer is not sent (the command is carried out)
  FM_LOST_ALL,      // no answer from this step on
  FM_LATE,          // every answer comes after the last attempt gave up
  FM_CHECKSUM,      // the first answer's checksum is wrong
  FM_OVERLONG,      // the first answer announces 2049 data bytes
  FM_SPLIT_LONG,    // answers in two halves 150 ms apart
  FM_SPLIT_SHORT,   // answers in two halves 30 ms apart: still one packet
  FM_REFUSED,       // refused with a device code, every time
  FM_REFUSED_ONCE,  // refused once, then carried out
  FM_SILENT,        // the device stops answering anything at this request
  FM_GONE,          // the device disappears at this request (port closed)
  FM_STALLED,       // the device stops reading: the line's output is held
};

struct fm_cell_t
{
  std::string   name;
  fm_job_t      job;
  devsim_link_t link;
  fm_step_t     step;
  fm_fault_t    fault;
  uint16_t      code;         // refusal code
};

// Image and WAV sizes: several blocks on both transports.
#define FM_IMAGE_LEN   2500u    // serial: 10 blocks of 256; UDP: 3 of 1024
#define FM_WAV_LEN     (1024u + 8000u)
#define FM_REBOOT_MS   3500u
// Start-up, the fault-free steps and a loaded machine's scheduling.
#define FM_SLACK_MS    8000u
// The serial driver gives up a write the line does not take after 100 ms
// plus twice the line time of the packet (under 300 ms here).
#define FM_WRITE_BOUND_MS 500u

inline const std::vector<fm_step_t> &fmDownSteps(void)
{
  // Requests of a fault-free run: info 1, begin 2, version 3, erase 4,
  // blocks 5.., tag, verify, end, update.
  static const std::vector<fm_step_t> steps = {
    {"info", 0x0000, 1, 1, 1, 1, 3, 2000, false, {0x000A, 0x0001}},
    {"begin", 0x000D, 1, 1, 2, 2, 3, 2000, false, {0x000A, 0x0002}},
    {"version", 0x0001, 1, 1, 3, 3, 1, 2000, false, {0x000A}},
    {"erase", 0x0007, 1, 1, 4, 4, 1, 5000, false, {0x000C, 0x000D}},
    {"block", 0x0008, 2, 2, 6, 6, 3, 2000, false, {0x000E, 0x000F, 0x000D}},
    {"tag", 0x0008, 11, 4, 15, 8, 3, 2000, false, {0x000E}},
    {"verify", 0x000A, 1, 1, 16, 9, 1, 2000, false, {0x0010, 0x0011}},
    {"end", 0x000E, 1, 1, 17, 10, 1, 1000, true, {0x000A}},
    {"update", 0x000B, 1, 1, 18, 11, 1, 5000, false, {0x0012, 0x0010}},
  };
  return steps;
}

inline const std::vector<fm_step_t> &fmAudioSteps(void)
{
  // Requests: begin 1, ready 2, blocks 3.. (acknowledged on serial only).
  static const std::vector<fm_step_t> steps = {
    {"begin", 0x0021, 1, 1, 1, 1, 1, 100, false, {0x0001, 0x0004}},
    {"ready", 0x0023, 1, 1, 2, 2, 3, 100, false, {0x0003, 0x0002}},
    {"write", 0x0024, 2, 0, 4, 0, 1, 50, false, {0x0002, 0x0005}},
    {"end", 0x0022, 1, 1, 0, 0, 1, 100, true, {0x0001}},
  };
  return steps;
}

inline const char *fmFaultName(fm_fault_t f)
{
  static const char *names[] = {"lost_once", "lost_all", "late", "checksum", "overlong", "split_150ms",
                                "split_30ms", "refused", "refused_once", "silent", "gone", "stalled"};
  return names[f];
}

inline unsigned fmOcc(const fm_cell_t &c)
{
  return c.link == DEVSIM_PTY ? c.step.occ_serial : c.step.occ_udp;
}

inline unsigned fmReq(const fm_cell_t &c)
{
  return c.link == DEVSIM_PTY ? c.step.req_serial : c.step.req_udp;
}

inline std::string fmHex(unsigned v)
{
  char buf[16];
  snprintf(buf, sizeof(buf), "0x%02X", v);
  return buf;
}

inline std::string fmCmdAt(const fm_cell_t &c)
{
  return fmHex(c.step.cmd) + "@" + std::to_string(fmOcc(c));
}

// How late a late answer is: past the step's last attempt.
inline unsigned fmLateMs(const fm_step_t &s)
{
  return s.attempts * s.timeout_ms + (s.timeout_ms >= 1000 ? 500 : s.timeout_ms);
}

// Which cells exist: faults on answers need an answered step; "silent" and
// "gone" need the request's number in the run; the short split needs a
// time-out far above the gap; a stalled line exists on a serial link only.
inline bool fmCellExists(fm_job_t job, devsim_link_t link, const fm_step_t &s, fm_fault_t f)
{
  unsigned occ = link == DEVSIM_PTY ? s.occ_serial : s.occ_udp;
  unsigned req = link == DEVSIM_PTY ? s.req_serial : s.req_udp;

  if (occ == 0)
  {
    return false;
  }
  switch (f)
  {
    case FM_REFUSED_ONCE: return s.attempts > 1;
    case FM_SPLIT_SHORT:  return s.timeout_ms >= 1000;
    case FM_SILENT:       return req > 0 || s.ignored;
    case FM_GONE:         return req > 0;
    case FM_STALLED:      return link == DEVSIM_PTY && (s.req_serial == 1 || (job == FM_DOWN && s.cmd == 0x0008 && s.occ_serial == 2));
    default:              return true;
  }
}

inline std::vector<fm_cell_t> fmCells(fm_job_t job, const std::vector<devsim_link_t> &links)
{
  const std::vector<fm_step_t> &steps = job == FM_DOWN ? fmDownSteps() : fmAudioSteps();
  const fm_fault_t faults[] = {FM_LOST_ONCE, FM_LOST_ALL, FM_LATE, FM_CHECKSUM, FM_OVERLONG, FM_SPLIT_LONG,
                               FM_SPLIT_SHORT, FM_REFUSED, FM_REFUSED_ONCE, FM_SILENT, FM_GONE, FM_STALLED};
  std::vector<fm_cell_t> cells;

  for (devsim_link_t link : links)
  {
    for (const fm_step_t &s : steps)
    {
      for (fm_fault_t f : faults)
      {
        if (!fmCellExists(job, link, s, f))
        {
          continue;
        }
        std::vector<uint16_t> codes = {0};
        if (f == FM_REFUSED)
        {
          codes = s.refusals;
        }
        else if (f == FM_REFUSED_ONCE)
        {
          codes = {s.refusals[0]};
        }
        for (uint16_t code : codes)
        {
          fm_cell_t c;
          c.job   = job;
          c.link  = link;
          c.step  = s;
          c.fault = f;
          c.code  = code;
          c.name  = std::string(link == DEVSIM_PTY ? "serial_" : "udp_") + s.name + "_" + fmFaultName(f);
          if (f == FM_REFUSED || f == FM_REFUSED_ONCE)
          {
            char buf[16];
            snprintf(buf, sizeof(buf), "_%04X", code);
            c.name += buf;
          }
          cells.push_back(c);
        }
      }
    }
  }
  return cells;
}

inline void PrintTo(const fm_cell_t &c, std::ostream *os)
{
  *os << c.name;
}

// The simulator's schedule for a cell.
inline std::vector<std::string> fmSimArgs(const fm_cell_t &c)
{
  std::string at = fmCmdAt(c);
  std::string req = std::to_string(fmReq(c));

  switch (c.fault)
  {
    case FM_LOST_ONCE:    return {"--drop-answer", "1:" + at};
    case FM_LOST_ALL:     return {"--drop-every", "1:" + at};
    case FM_LATE:         return {"--delay-ms", std::to_string(fmLateMs(c.step)) + ":" + at};
    case FM_CHECKSUM:     return {"--corrupt", at + ":1"};
    case FM_OVERLONG:     return {"--overlong", at + ":1"};
    case FM_SPLIT_LONG:   return {"--split-gap-ms", "150:" + at};
    case FM_SPLIT_SHORT:  return {"--split-gap-ms", "30:" + at};
    case FM_REFUSED:      return {"--fail", at + ":" + fmHex(c.code)};
    case FM_REFUSED_ONCE: return {"--fail", at + ":" + fmHex(c.code) + ":1"};
    case FM_SILENT:
      if (fmReq(c) == 0)
      {
        return {"--drop-every", "1:" + at};  // the last request of the run
      }
      return {"--drop-answer", req, "--silent-after", req};
    case FM_GONE:         return {"--drop-answer", req, "--exit-after", req};
    case FM_STALLED:      return {};
  }
  return {};
}

// The error code a fault leaves when it outlasts the attempts.
inline uint16_t fmErrCode(const fm_cell_t &c)
{
  switch (c.fault)
  {
    case FM_CHECKSUM: return 0x0021;
    case FM_OVERLONG: return 0x0020;
    case FM_REFUSED:  return c.code;
    default:          return 0x0022;
  }
}

inline bool fmFaultPersists(fm_fault_t f)
{
  return f == FM_SILENT || f == FM_GONE || f == FM_STALLED;
}

inline bool fmFaultIsOnce(fm_fault_t f)
{
  return f == FM_LOST_ONCE || f == FM_CHECKSUM || f == FM_OVERLONG || f == FM_REFUSED_ONCE;
}

// The step whose failure line the cell must print, or nullptr for success.
inline const fm_step_t *fmFailingStep(const fm_cell_t &c)
{
  if (c.fault == FM_SPLIT_SHORT || (fmFaultIsOnce(c.fault) && c.step.attempts > 1))
  {
    return nullptr;
  }
  if (!c.step.ignored)
  {
    return &c.step;
  }
  // An ignored end: only a device that stays away fails what follows it.
  if (fmFaultPersists(c.fault) && c.job == FM_DOWN)
  {
    return &fmDownSteps().back();
  }
  return nullptr;
}

inline std::string fmFailLine(const fm_cell_t &c, const fm_step_t &s, uint16_t err)
{
  char buf[160];
  std::string n = s.name;
  unsigned block_addr = 1024 + (c.link == DEVSIM_PTY ? 256 : 1024);

  if (c.job == FM_AUDIO)
  {
    if (n == "begin") snprintf(buf, sizeof(buf), "audioCmdBegin()\n  err 0x%04X\n", err);
    else if (n == "ready") snprintf(buf, sizeof(buf), "audioCmdReady() Fail\n");
    else snprintf(buf, sizeof(buf), "audioCmdWrite() Fail\n");
    return buf;
  }
  if (n == "info") snprintf(buf, sizeof(buf), "Fail : 0x%04X\n", err);
  else if (n == "begin") snprintf(buf, sizeof(buf), "bootCmdFirmBegin() : fail 0x%04X\n", err);
  else if (n == "version") snprintf(buf, sizeof(buf), "bootCmdReadVersion() : fail 0x%04X\n", err);
  else if (n == "erase") snprintf(buf, sizeof(buf), "firm erase : Fail, 0x%04X\n", err);
  else if (n == "block")
    snprintf(buf, sizeof(buf), "firm write Fail \n           err  : 0x%04X\n           addr : 0x%04X\n", err,
             block_addr);
  else if (n == "tag") snprintf(buf, sizeof(buf), "tag  write : Fail, %d\n", err);
  else if (n == "verify") snprintf(buf, sizeof(buf), "tag  verify: Fail\n      err  : 0x%04X\n", err);
  else snprintf(buf, sizeof(buf), "firm update: Fail\n      err  : 0x%04X\n", err);
  return buf;
}

// The longest a cell may take: the faulty step's attempts (each at most
// its time-out plus a late answer's wait), what a persisting fault adds to
// the steps after it, the end after a failed write loop, the reboot wait of
// a download, and a fixed slack.
inline unsigned fmBoundMs(const fm_cell_t &c)
{
  unsigned ms = c.step.attempts * (c.step.timeout_ms + 10) + FM_SLACK_MS;

  if (c.fault == FM_STALLED)
  {
    // Each write to a line that takes nothing is given up after the serial
    // driver's write bound, then the answer is awaited for the time-out;
    // the end after a failed write loop meets the same line.
    ms += (c.step.attempts + 1) * (FM_WRITE_BOUND_MS + 100);
  }

  if (c.job == FM_DOWN)
  {
    ms += FM_REBOOT_MS + 500;
    if (fmFaultPersists(c.fault) && c.step.ignored)
    {
      ms += 5000;  // the update that follows
    }
  }
  else
  {
    // A stream that goes on with failed blocks: every block its time-out,
    // every cycle three room requests, then the end.
    ms += (FM_WAV_LEN / 1000 + 2) * (50 + 3 * 100) + 100;
  }
  return ms;
}

inline std::string fmTail(const std::string &s, size_t n)
{
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// Holds the output of the pty the tool writes to, as a device whose input
// is full does: the tool's writes find no room.
struct fm_stall_t
{
  int fd = -1;
};

inline bool fmStallOpen(fm_stall_t *p, const std::string &path)
{
  p->fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  return p->fd >= 0;
}

inline void fmStallHold(fm_stall_t *p)
{
  tcflow(p->fd, TCOOFF);
}

inline void fmStallClose(fm_stall_t *p)
{
  if (p->fd >= 0)
  {
    tcflow(p->fd, TCOON);
    close(p->fd);
    p->fd = -1;
  }
}

// After the tool has ended, a new opener can take the port.
inline std::string fmPortFree(const std::string &path)
{
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
  {
    return "";  // the device went away with the simulator
  }
  bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  int err = errno;
  close(fd);
  return locked ? "" : std::string("the port is still locked: ") + strerror(err);
}

inline std::vector<std::string> fmToolArgs(const fm_cell_t &c, const devsim_t &sim, const std::string &file)
{
  std::vector<std::string> argv = {loaderPath()};

  if (c.job == FM_AUDIO)
  {
    return audio_e2e::toolArgs(c.link, sim.endpoint, file);
  }
  if (c.link == DEVSIM_UDP)
  {
    argv.insert(argv.end(), {"-m", "udp"});
  }
  argv.insert(argv.end(), {"-p", sim.endpoint, "-f", file});
  return argv;
}

inline void fmRunCell(const fm_cell_t &c)
{
  devsim_t sim;
  image_spec_t spec;
  std::string flash = tempDir() + "/flash-" + c.name + ".bin";
  std::vector<std::string> sim_args = fmSimArgs(c);
  std::string file;
  std::string image;
  fm_stall_t stall;
  proc_t tool;

  if (c.job == FM_DOWN)
  {
    spec.length = FM_IMAGE_LEN;
    image = imageMake(spec);
    file  = writeTempFile("fw-" + c.name + ".bin", image);
    std::vector<std::string> ver = downSimVersionArgs();
    sim_args.insert(sim_args.end(), ver.begin(), ver.end());
  }
  else
  {
    file = writeTempFile("tone-" + c.name + ".wav", audio_e2e::makeRawWav(2, 8000, FM_WAV_LEN));
  }
  sim_args.insert(sim_args.end(), {"--flash-out", flash});
  if (c.fault == FM_STALLED && c.step.req_serial > 1)
  {
    // Blocks slow enough that the hold lands inside the write loop.
    sim_args.insert(sim_args.end(), {"--delay-ms", "100:0x08"});
  }
  ASSERT_TRUE(devsimStart(&sim, c.link, sim_args));

  if (c.fault == FM_STALLED)
  {
    ASSERT_TRUE(fmStallOpen(&stall, sim.endpoint)) << strerror(errno);
    if (c.step.req_serial == 1)
    {
      fmStallHold(&stall);
    }
  }

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(procStart(&tool, fmToolArgs(c, sim, file)));
  if (c.fault == FM_STALLED && c.step.req_serial > 1)
  {
    EXPECT_TRUE(procWaitFor(&tool, "firm write : ", 20000)) << tool.out;
    fmStallHold(&stall);
  }
  proc_result_t r = procWait(&tool, fmBoundMs(c) + 20000);
  unsigned took = (unsigned)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start).count();

  // Before the simulator goes: the tool must have let go of the port.
  std::string port_state = c.link == DEVSIM_PTY ? fmPortFree(sim.endpoint) : "";
  fmStallClose(&stall);
  std::string sim_err = devsimStop(&sim);

  ASSERT_FALSE(r.timed_out) << "hung; stdout so far:\n" << r.out;
  EXPECT_LT(took, fmBoundMs(c)) << r.out;
  EXPECT_EQ(port_state, "");
  EXPECT_EQ(fmTail(r.out, 7), "\n\nexit\n") << r.out;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;

  const fm_step_t *p_fail = fmFailingStep(c);
  if (p_fail == nullptr)
  {
    EXPECT_EQ(r.status, 0) << r.out << r.err << sim_err;
    EXPECT_EQ(r.out.find("Fail"), std::string::npos) << r.out;
    if (c.job == FM_DOWN)
    {
      EXPECT_NE(r.out.find("firm update: OK"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("[ Download End.. ]"), std::string::npos) << r.out;
      EXPECT_EQ(downCheckFlash(flash, image), "");
    }
    else
    {
      EXPECT_NE(r.out.find("File End\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("free()\n"), std::string::npos) << r.out;
    }
    return;
  }

  EXPECT_EQ(r.status, 1) << r.out << r.err << sim_err;
  std::string line = fmFailLine(c, *p_fail, fmErrCode(c));
  if (c.fault == FM_STALLED && c.step.req_serial > 1)
  {
    line = line.substr(0, line.find("addr"));  // whichever block the hold caught
  }
  size_t at = r.out.find(line);
  EXPECT_NE(at, std::string::npos) << "expected:\n" << line << "in:\n" << r.out;
  if (c.job == FM_DOWN)
  {
    // The closing sequence follows the failure; the update never succeeds.
    EXPECT_EQ(r.out.find("firm update: OK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[ Wait, Reset Booting.. ]", at == std::string::npos ? 0 : at), std::string::npos)
      << r.out;
  }
  else
  {
    EXPECT_NE(r.out.find("free()\n"), std::string::npos) << r.out;
  }
}

}  // namespace fault_matrix

#endif
