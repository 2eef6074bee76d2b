#include "fault_matrix.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "audio_run.h"
#include "download_run.h"
#include "proc.h"
#include "pty_pair.h"

namespace fault_matrix {

#define FM_SLOTS_SERIAL 500u  // sample slots per audio block
#define FM_SLOTS_UDP    700u
#define FM_AUDIO_ROOM   4096u  // the simulator's empty FIFO, reported at the first room request
// The serial driver gives up a write the line does not take after 1 s plus
// twice the line time of the packet (under 300 ms here).
#define FM_WRITE_BOUND_MS 1300u
#define FM_AUDIO_BAUD     115200u
// Processor time a run may take beyond a quarter of its length: start-up.
#define FM_CPU_START_MS    100u
#define FM_AUDIO_BLOCK_LEN 1004u  // a full serial block: position word and 250 frames

// The wait for an acknowledged audio block: the device's 50 ms plus the time
// the line takes to carry the block and its answer (10 bytes of framing
// each, 10 bits a byte).
static constexpr unsigned fm_audio_write_ms =
  50 + ((FM_AUDIO_BLOCK_LEN + 20) * 10 * 1000 + FM_AUDIO_BAUD - 1) / FM_AUDIO_BAUD;

unsigned fmAudioWriteMs(void)
{
  return fm_audio_write_ms;
}

const std::vector<fm_step_t> &fmDownSteps(void)
{
  static const std::vector<fm_step_t> steps = {
    {"info", 0x0000, FM_PLACE_FIRST, false, 3, 2000, false, true, {0x000A, 0x0001}, true},
    {"begin", 0x000D, FM_PLACE_FIRST, false, 3, 2000, false, false, {0x000A, 0x0002}},
    {"version", 0x0001, FM_PLACE_FIRST, false, 1, 2000, false, true, {0x000A}},
    {"erase", 0x0007, FM_PLACE_FIRST, false, 1, 5000, false, false, {0x000C, 0x000D}},
    {"block", 0x0008, FM_PLACE_BLOCK, false, 3, 2000, false, false, {0x000E, 0x000F, 0x000D}},
    {"tag", 0x0008, FM_PLACE_TAG, false, 3, 2000, false, false, {0x000E}},
    {"verify", 0x000A, FM_PLACE_FIRST, false, 1, 2000, false, false, {0x0010, 0x0011}},
    {"end", 0x000E, FM_PLACE_FIRST, false, 1, 1000, true, false, {0x000A}},
    {"update", 0x000B, FM_PLACE_FIRST, false, 1, 5000, false, false, {0x0012, 0x0010}},
  };
  return steps;
}

const std::vector<fm_step_t> &fmAudioSteps(void)
{
  static const std::vector<fm_step_t> steps = {
    {"begin", 0x0021, FM_PLACE_FIRST, false, 1, 100, false, false, {0x0001, 0x0004}},
    {"ready", 0x0023, FM_PLACE_FIRST, false, 3, 100, false, false, {0x0003, 0x0002}, true},
    {"write", 0x0024, FM_PLACE_BLOCK, true, 1, fm_audio_write_ms, false, false, {0x0002, 0x0005}},
    {"end", 0x0022, FM_PLACE_FIRST, false, 1, 100, true, false, {0x0001}},
  };
  return steps;
}

static unsigned fmDiv(unsigned a, unsigned b)
{
  return (a + b - 1) / b;
}

// Image bytes per write request: the run's --block-size, or the link's.
static unsigned fmBlockOf(devsim_link_t link, unsigned block)
{
  return block != 0 ? block : (link == DEVSIM_PTY ? FM_BLOCK_SERIAL : FM_BLOCK_UDP);
}

// The commands of a fault-free run, in order, as far as they are known
// ahead: the whole download; the stream up to the blocks of its first room
// report (when it ends depends on the device's playing).
std::vector<uint16_t> fmRunRequests(fm_job_t job, devsim_link_t link, unsigned block)
{
  std::vector<uint16_t> seq;

  if (job == FM_DOWN)
  {
    unsigned blocks = fmDiv(FM_IMAGE_LEN, fmBlockOf(link, block));
    seq             = {0x0000, 0x000D, 0x0001, 0x0007};
    seq.insert(seq.end(), blocks + 1, 0x0008);  // the image's blocks, then the tag
    seq.insert(seq.end(), {0x000A, 0x000E, 0x000B});
    return seq;
  }
  unsigned slots  = link == DEVSIM_PTY ? FM_SLOTS_SERIAL : FM_SLOTS_UDP;
  unsigned frames = (FM_WAV_LEN - 1024) / 4;  // stereo, 16-bit
  unsigned blocks = std::min(fmDiv(FM_AUDIO_ROOM, slots), fmDiv(frames, slots / 2));
  seq             = {0x0021, 0x0023};
  seq.insert(seq.end(), blocks, link == DEVSIM_PTY ? 0x0024 : 0x0025);
  return seq;
}

// ---- what each fault does -----------------------------------------------------

std::string fmHex(unsigned v)
{
  char buf[16];
  snprintf(buf, sizeof(buf), "0x%02X", v);
  return buf;
}

// The simulator's name for the cell's request: CMD@K.
static std::string fmAt(const fm_cell_t &c)
{
  return fmHex(c.step.cmd) + "@" + std::to_string(c.occ);
}

// How late a late answer is: past the step's last attempt.
static unsigned fmLateMs(const fm_step_t &s)
{
  return s.attempts * s.timeout_ms + (s.timeout_ms >= 1000 ? 500 : s.timeout_ms);
}

static bool fmAlways(const fm_cell_t &)
{
  return true;
}

static bool fmRetried(const fm_cell_t &c)
{
  return c.step.attempts > 1;
}

// A gap far below the time-out, so the tool must wait it out.
static bool fmLongTimeout(const fm_cell_t &c)
{
  return c.step.timeout_ms >= 1000;
}

// The request's number in the run is known, or its answer is not judged
// (the last request of a stream: every answer to it can go).
static bool fmSilentExists(const fm_cell_t &c)
{
  return c.req > 0 || c.step.ignored;
}

static bool fmReqKnown(const fm_cell_t &c)
{
  return c.req > 0;
}

// A serial line, held at the first request or inside the write loop.
static bool fmStallExists(const fm_cell_t &c)
{
  return c.link == DEVSIM_PTY && (c.req == 1 || (c.job == FM_DOWN && c.step.place == FM_PLACE_BLOCK));
}

// The request of the run whose answer first shows that the device echoes
// codes: the first with a non-zero code.
static unsigned fmEchoReq(fm_job_t job, devsim_link_t link)
{
  std::vector<uint16_t> seq = fmRunRequests(job, link);

  for (size_t i = 0; i < seq.size(); i++)
  {
    if (seq[i] != 0)
    {
      return (unsigned)i + 1;
    }
  }
  return 0;
}

// Log packets from a known request on. A stream whose announcement already
// meets one never learns that the device echoes, and takes the log's text
// for its room: no outcome to tell there.
static bool fmLogExists(const fm_cell_t &c)
{
  return c.req > 0 && !(c.job == FM_AUDIO && c.req <= fmEchoReq(c.job, c.link));
}

// Garbage costs the tool a core while it lasts: the download, serial, at the
// first request and inside the write loop.
static bool fmNoiseExists(const fm_cell_t &c)
{
  return c.link == DEVSIM_PTY && c.job == FM_DOWN && (c.req == 1 || c.step.place == FM_PLACE_BLOCK);
}

static const fm_fault_t fm_faults[] = {
  // The first answer is not sent (the command is carried out).
  {"lost_once", FM_EFFECT_ONCE, 0x0022, FM_CODES_NONE, false, false, fmAlways,
   [](const fm_cell_t &c) -> std::vector<std::string> { return {"--drop-answer", "1:" + fmAt(c)}; }},
  // No answer from this step on.
  {"lost_all", FM_EFFECT_EVERY, 0x0022, FM_CODES_NONE, false, false, fmAlways,
   [](const fm_cell_t &c) -> std::vector<std::string> { return {"--drop-every", "1:" + fmAt(c)}; }},
  // Every answer comes after the last attempt gave up.
  {"late", FM_EFFECT_EVERY, 0x0022, FM_CODES_NONE, false, false, fmAlways,
   [](const fm_cell_t &c) -> std::vector<std::string> {
     return {"--delay-ms", std::to_string(fmLateMs(c.step)) + ":" + fmAt(c)};
   }},
  // The first answer's checksum is wrong.
  {"checksum", FM_EFFECT_ONCE, 0x0021, FM_CODES_NONE, false, false, fmAlways,
   [](const fm_cell_t &c) -> std::vector<std::string> { return {"--corrupt", fmAt(c) + ":1"}; }},
  // The first answer announces 2049 data bytes.
  {"overlong", FM_EFFECT_ONCE, 0x0020, FM_CODES_NONE, false, false, fmAlways,
   [](const fm_cell_t &c) -> std::vector<std::string> { return {"--overlong", fmAt(c) + ":1"}; }},
  // Answers in two halves 150 ms apart.
  {"split_150ms", FM_EFFECT_EVERY, 0x0022, FM_CODES_NONE, false, false, fmAlways,
   [](const fm_cell_t &c) -> std::vector<std::string> { return {"--split-gap-ms", "150:" + fmAt(c)}; }},
  // Answers in two halves 30 ms apart: still one packet.
  {"split_30ms", FM_EFFECT_NONE, 0, FM_CODES_NONE, false, false, fmLongTimeout,
   [](const fm_cell_t &c) -> std::vector<std::string> { return {"--split-gap-ms", "30:" + fmAt(c)}; }},
  // Refused with a device code, every time.
  {"refused", FM_EFFECT_EVERY, 0, FM_CODES_ALL, false, false, fmAlways,
   [](const fm_cell_t &c) -> std::vector<std::string> { return {"--fail", fmAt(c) + ":" + fmHex(c.code)}; }},
  // Refused once, then carried out.
  {"refused_once", FM_EFFECT_ONCE, 0, FM_CODES_FIRST, false, false, fmRetried,
   [](const fm_cell_t &c) -> std::vector<std::string> { return {"--fail", fmAt(c) + ":" + fmHex(c.code) + ":1"}; }},
  // The device stops answering anything at this request.
  {"silent", FM_EFFECT_PERSISTS, 0x0022, FM_CODES_NONE, false, false, fmSilentExists,
   [](const fm_cell_t &c) -> std::vector<std::string> {
     if (c.req == 0)
     {
       return {"--drop-every", "1:" + fmAt(c)};  // the last request of the run
     }
     return {"--drop-answer", std::to_string(c.req), "--silent-after", std::to_string(c.req)};
   }},
  // The device disappears at this request (port closed).
  {"gone", FM_EFFECT_PERSISTS, 0x0022, FM_CODES_NONE, false, true, fmReqKnown,
   [](const fm_cell_t &c) -> std::vector<std::string> {
     return {"--drop-answer", std::to_string(c.req), "--exit-after", std::to_string(c.req)};
   }},
  // The device stops reading: the line's output is held.
  {"stalled", FM_EFFECT_PERSISTS, 0x0022, FM_CODES_NONE, true, false, fmStallExists,
   [](const fm_cell_t &) -> std::vector<std::string> { return {}; }},
  // The first answer comes late by one attempt: the device sends it just
  // ahead of its answer to the next request.
  {"late_once", FM_EFFECT_LATE_ONCE, 0x0022, FM_CODES_NONE, false, false, fmAlways,
   [](const fm_cell_t &c) -> std::vector<std::string> { return {"--hold-answer", fmAt(c) + ":1"}; }},
  // The answer comes twice: again just ahead of the next answer.
  {"duplicated", FM_EFFECT_TWICE, 0, FM_CODES_NONE, false, false, fmAlways,
   [](const fm_cell_t &c) -> std::vector<std::string> { return {"--duplicate", fmAt(c) + ":1"}; }},
  // From this request on, a log packet goes ahead of every answer.
  {"log_packets", FM_EFFECT_STRAYS, 0x0023, FM_CODES_NONE, false, false, fmLogExists,
   [](const fm_cell_t &c) -> std::vector<std::string> { return {"--log-packets", "*@" + std::to_string(c.req)}; }},
  // From this request on, the line is full of garbage and nothing is answered.
  {"noise", FM_EFFECT_PERSISTS, 0x0022, FM_CODES_NONE, false, false, fmNoiseExists,
   [](const fm_cell_t &c) -> std::vector<std::string> { return {"--noise-after", std::to_string(c.req - 1)}; }},
};

// ---- a device that does not echo ----------------------------------------------

static const fm_step_t &fmStepOf(uint16_t cmd)
{
  for (const fm_step_t &s : fmDownSteps())
  {
    if (s.cmd == cmd)
    {
      return s;
    }
  }
  return fmDownSteps().front();
}

// A refusal, once, of the request that follows the cell's (after the cell's
// own retry when after_retry): what a stale answer taken in its place would
// hide. Nothing follows update.
static std::vector<std::string> fmHideNext(const fm_cell_t &c, bool after_retry)
{
  std::vector<uint16_t> seq = fmRunRequests(c.job, c.link, c.block);
  unsigned              occ = 0;

  if (c.req == 0 || c.req >= seq.size())
  {
    return {};
  }
  uint16_t next = seq[c.req];
  for (unsigned i = 0; i <= c.req; i++)
  {
    occ += seq[i] == next ? 1 : 0;
  }
  if (after_retry && next == c.step.cmd)
  {
    occ++;  // the retry is one more request of that code
  }
  return {"--fail", fmHex(next) + "@" + std::to_string(occ) + ":" + fmHex(fmStepOf(next).refusals[0]) + ":1"};
}

// How a cell must end: with success, with a step's failure line and code,
// or out of step at the check before verify or update (or at the stream's end).
struct fm_outcome_t
{
  const fm_step_t *p_fail      = nullptr;
  uint16_t         err         = 0;
  const char      *out_of_step = nullptr;  // "verify", "update" or "stream"
};

static size_t fmStepIndex(const char *name)
{
  const std::vector<fm_step_t> &steps = fmDownSteps();

  for (size_t i = 0; i < steps.size(); i++)
  {
    if (steps[i].name == std::string(name))
    {
      return i;
    }
  }
  return steps.size();
}

// One answer too many in a run against a device that does not echo, coming
// at the step whose index is at: taken (is_taken) by its request, or found
// before its request is sent. A record read that takes it fails on its
// length; otherwise the next check (before verify, before update) finds the
// answers out of step, and after the update there is none to shift.
static fm_outcome_t fmSurplusAt(size_t at, bool is_taken)
{
  const std::vector<fm_step_t> &steps = fmDownSteps();
  fm_outcome_t                  out;

  if (is_taken && at < steps.size() && steps[at].record)
  {
    out.p_fail = &steps[at];
    out.err    = 0x0023;
  }
  else if (at <= fmStepIndex("verify"))
  {
    out.out_of_step = "verify";
  }
  else if (at <= fmStepIndex("update"))
  {
    out.out_of_step = "update";
  }
  return out;
}

static std::vector<std::string> fmJoin(std::vector<std::string> a, const std::vector<std::string> &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Faults that leave one answer too many and must end out of step (a late
// answer to read info aside, which is told by its length); a lost answer
// alone is already covered by the matrix of a device that echoes.
static bool fmHeldTells(const fm_cell_t &c)
{
  return c.step.attempts > 1 || c.step.ignored;
}

static bool fmSurplusHides(const fm_cell_t &c)
{
  return fmSurplusAt(fmStepIndex(c.step.name) + 1, true).out_of_step != nullptr;
}

static const fm_fault_t fm_no_echo_faults[] = {
  // The first answer comes late by one attempt, just ahead of the next answer.
  {"held", FM_EFFECT_HELD, 0x0022, FM_CODES_NONE, false, false, fmHeldTells,
   [](const fm_cell_t &c) -> std::vector<std::string> { return {"--hold-answer", fmAt(c) + ":1"}; }},
  // The answer comes twice, the second time ahead of a refusal of the next
  // request.
  {"dup", FM_EFFECT_SURPLUS, 0, FM_CODES_NONE, false, false, fmSurplusHides,
   [](const fm_cell_t &c) -> std::vector<std::string> {
     return fmJoin({"--duplicate", fmAt(c) + ":1"}, fmHideNext(c, false));
   }},
  // The first answer is lost and the retry's comes twice, the second time
  // ahead of a refusal of the next request: as many answers as requests.
  {"lost_dup", FM_EFFECT_SURPLUS, 0, FM_CODES_NONE, false, false,
   [](const fm_cell_t &c) { return fmRetried(c) && fmSurplusHides(c); },
   [](const fm_cell_t &c) -> std::vector<std::string> {
     std::string retry = fmHex(c.step.cmd) + "@" + std::to_string(c.occ + 1);
     return fmJoin({"--drop-answer", "1:" + fmAt(c), "--duplicate", retry + ":1"}, fmHideNext(c, true));
   }},
};

std::vector<std::string> fmDeviceArgs(fm_device_t device)
{
  switch (device)
  {
    case FM_DEV_CODE0:
      return {"--answer-cmd", "0"};
    case FM_DEV_TYPE2:
      return {"--answer-type", "2"};
    default:
      return {};
  }
}

// ---- cells --------------------------------------------------------------------

// Where the step's request stands in the run.
static void fmPlace(fm_cell_t *p_cell, const std::vector<uint16_t> &seq)
{
  unsigned count = 0;

  for (uint16_t cmd : seq)
  {
    count += cmd == p_cell->step.cmd ? 1 : 0;
  }
  switch (p_cell->step.place)
  {
    case FM_PLACE_FIRST:
      p_cell->occ = 1;
      break;
    case FM_PLACE_BLOCK:
      p_cell->occ = 2;
      break;
    case FM_PLACE_TAG:
      p_cell->occ = count;
      break;
  }
  p_cell->req = 0;
  for (size_t i = 0, n = 0; i < seq.size(); i++)
  {
    if (seq[i] == p_cell->step.cmd && ++n == p_cell->occ)
    {
      p_cell->req = (unsigned)i + 1;
      break;
    }
  }
}

// The step under the fault, placed in the run of seq; not yet named.
static fm_cell_t fmCell(fm_job_t job, devsim_link_t link, fm_device_t device, const fm_step_t &s, const fm_fault_t &f,
                        const std::vector<uint16_t> &seq)
{
  fm_cell_t c;

  c.job    = job;
  c.link   = link;
  c.device = device;
  c.step   = s;
  c.fault  = &f;
  c.code   = 0;
  fmPlace(&c, seq);
  return c;
}

std::vector<fm_cell_t> fmCells(fm_job_t job, const std::vector<devsim_link_t> &links)
{
  const std::vector<fm_step_t> &steps = job == FM_DOWN ? fmDownSteps() : fmAudioSteps();
  std::vector<fm_cell_t>        cells;

  for (devsim_link_t link : links)
  {
    std::vector<uint16_t> seq = fmRunRequests(job, link);
    for (const fm_step_t &s : steps)
    {
      if (s.serial_only && link != DEVSIM_PTY)
      {
        continue;
      }
      for (const fm_fault_t &f : fm_faults)
      {
        fm_cell_t c = fmCell(job, link, FM_DEV_ECHO, s, f, seq);
        if (!f.exists(c))
        {
          continue;
        }
        std::vector<uint16_t> codes = {0};
        if (f.codes == FM_CODES_ALL)
        {
          codes = s.refusals;
        }
        else if (f.codes == FM_CODES_FIRST)
        {
          codes = {s.refusals[0]};
        }
        for (uint16_t code : codes)
        {
          c.code = code;
          c.name = std::string(link == DEVSIM_PTY ? "serial_" : "udp_") + s.name + "_" + f.name;
          if (f.codes != FM_CODES_NONE)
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

std::vector<fm_cell_t> fmNoEchoCells(devsim_link_t link, fm_device_t device, bool only_hiding)
{
  std::vector<uint16_t>  seq = fmRunRequests(FM_DOWN, link);
  std::vector<fm_cell_t> cells;

  for (const fm_step_t &s : fmDownSteps())
  {
    for (const fm_fault_t &f : fm_no_echo_faults)
    {
      fm_cell_t c = fmCell(FM_DOWN, link, device, s, f, seq);
      if (!f.exists(c) || (only_hiding && f.effect != FM_EFFECT_SURPLUS))
      {
        continue;
      }
      c.name = std::string(link == DEVSIM_PTY ? "serial_" : "udp_") + (device == FM_DEV_CODE0 ? "code0_" : "type2_") +
               s.name + "_" + f.name;
      cells.push_back(c);
    }
  }
  return cells;
}

std::vector<fm_cell_t> fmBlockSizeCells(devsim_link_t link, const std::vector<unsigned> &blocks)
{
  std::vector<fm_cell_t> cells;

  for (unsigned block : blocks)
  {
    std::vector<uint16_t> seq    = fmRunRequests(FM_DOWN, link, block);
    std::string           prefix = std::string(link == DEVSIM_PTY ? "serial_" : "udp_");
    for (fm_cell_t c : fmCells(FM_DOWN, {link}))
    {
      if (c.step.cmd != 0x0008)
      {
        continue;
      }
      c.block = block;
      fmPlace(&c, seq);
      if (!c.fault->exists(c))
      {
        continue;
      }
      c.name = prefix + "block" + std::to_string(block) + "_" + c.name.substr(prefix.size());
      cells.push_back(c);
    }
  }
  return cells;
}

// ---- expected outcome ---------------------------------------------------------

// The error code a fault leaves when it outlasts the attempts.
static uint16_t fmErrCode(const fm_cell_t &c)
{
  return c.fault->err != 0 ? c.fault->err : c.code;
}

// The step whose failure line the cell must print, or nullptr for success.
static const fm_step_t *fmFailingStep(const fm_cell_t &c)
{
  fm_effect_t effect = c.fault->effect;

  if (effect == FM_EFFECT_STRAYS)
  {
    const std::vector<fm_step_t> &steps     = c.job == FM_DOWN ? fmDownSteps() : fmAudioSteps();
    bool                          from_here = false;

    if (c.req > fmEchoReq(c.job, c.link))
    {
      return nullptr;  // the device has echoed by then: the strays are dropped
    }
    for (const fm_step_t &s : steps)
    {
      from_here = from_here || s.name == std::string(c.step.name);
      if (from_here && s.record)
      {
        return &s;
      }
    }
    return nullptr;
  }

  if (effect == FM_EFFECT_NONE || (effect == FM_EFFECT_ONCE && c.step.attempts > 1))
  {
    return nullptr;
  }
  if (!c.step.ignored)
  {
    return &c.step;
  }
  // An ignored end: only a device that stays away fails what follows it.
  if (effect == FM_EFFECT_PERSISTS && c.job == FM_DOWN)
  {
    return &fmDownSteps().back();
  }
  return nullptr;
}

// A device that echoes sent one answer too many at the cell's step: the run
// ends out of step where its job checks the answers.
static fm_outcome_t fmEchoOutOfStep(const fm_cell_t &c)
{
  fm_outcome_t out;

  out.out_of_step = c.job == FM_DOWN ? "verify" : "stream";
  return out;
}

static fm_outcome_t fmExpect(const fm_cell_t &c)
{
  size_t                at  = fmStepIndex(c.step.name);
  std::vector<uint16_t> seq = fmRunRequests(c.job, c.link, c.block);
  fm_outcome_t          out;

  switch (c.fault->effect)
  {
    case FM_EFFECT_LATE_ONCE:
      if (c.step.attempts == 1 && !c.step.ignored)
      {
        out.p_fail = &c.step;
        out.err    = c.fault->err;
        return out;
      }
      return c.step.probe || c.step.ignored ? out : fmEchoOutOfStep(c);
    case FM_EFFECT_TWICE:
      // Another code is dropped in the next request's wait.
      return c.req > 0 && c.req < seq.size() && seq[c.req] == c.step.cmd && !c.step.probe ? fmEchoOutOfStep(c) : out;
    case FM_EFFECT_SURPLUS:
      // The probe's extra answer, right after it, is told by its length.
      return c.step.probe ? out : fmSurplusAt(at + 1, true);
    case FM_EFFECT_HELD:
      if (c.step.ignored)
      {
        return fmSurplusAt(at + 1, true);
      }
      if (c.step.attempts == 1)
      {
        out.p_fail = &c.step;
        out.err    = c.fault->err;
        return out;
      }
      // The one retried record read is read info: a late answer of it is
      // told by its length and changes nothing.
      return c.step.record ? out : fmSurplusAt(at + 1, false);
    default:
      out.p_fail = fmFailingStep(c);
      out.err    = fmErrCode(c);
      return out;
  }
}

static std::string fmFailLine(const fm_cell_t &c, const fm_step_t &s, uint16_t err)
{
  char        buf[160];
  std::string n          = s.name;
  unsigned    block_addr = 1024 + fmBlockOf(c.link, c.block);

  if (c.job == FM_AUDIO)
  {
    if (n == "begin")
      snprintf(buf, sizeof(buf), "audioCmdBegin()\n  err 0x%04X\n", err);
    else if (n == "ready")
      snprintf(buf, sizeof(buf), "audioCmdReady() Fail\n");
    else
      snprintf(buf, sizeof(buf), "audioCmdWrite() Fail\n");
    return buf;
  }
  if (n == "info")
    snprintf(buf, sizeof(buf), "Fail : 0x%04X\n", err);
  else if (n == "begin")
    snprintf(buf, sizeof(buf), "bootCmdFirmBegin() : fail 0x%04X\n", err);
  else if (n == "version")
    snprintf(buf, sizeof(buf), "bootCmdReadVersion() : fail 0x%04X\n", err);
  else if (n == "erase")
    snprintf(buf, sizeof(buf), "firm erase : Fail, 0x%04X\n", err);
  else if (n == "block")
    snprintf(buf, sizeof(buf), "firm write Fail \n           err  : 0x%04X\n           addr : 0x%04X\n", err,
             block_addr);
  else if (n == "tag")
    snprintf(buf, sizeof(buf), "tag  write : Fail, %d\n", err);
  else if (n == "verify")
    snprintf(buf, sizeof(buf), "tag  verify: Fail\n      err  : 0x%04X\n", err);
  else
    snprintf(buf, sizeof(buf), "firm update: Fail\n      err  : 0x%04X\n", err);
  return buf;
}

// The longest a cell may take: the faulty step's attempts (each at most
// its time-out plus a late answer's wait), what a persisting fault adds to
// the steps after it, the end after a failed write loop, the reboot wait of
// a download, and a fixed slack.
static unsigned fmBoundMs(const fm_cell_t &c)
{
  unsigned ms = c.step.attempts * (c.step.timeout_ms + 10) + FM_SLACK_MS;

  if (c.fault->holds_line)
  {
    // Each write to a line that takes nothing is given up after the serial
    // driver's write bound, then the answer is awaited for the time-out;
    // the end after a failed write loop meets the same line.
    ms += (c.step.attempts + 1) * (FM_WRITE_BOUND_MS + 100);
  }

  if (c.job == FM_DOWN)
  {
    ms += FM_REBOOT_MS + 500;
    if (c.fault->effect == FM_EFFECT_PERSISTS && c.step.ignored)
    {
      ms += 5000;  // the update that follows
    }
  }
  else
  {
    // A stream that goes on with failed blocks: every block its time-out,
    // every cycle three room requests, then the end.
    ms += (FM_WAV_LEN / 1000 + 2) * (fm_audio_write_ms + 3 * 100) + 100;
  }
  return ms;
}

// ---- running a cell -----------------------------------------------------------

std::string fmTail(const std::string &s, size_t n)
{
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// Holds the output of the pty the tool writes to, as a device whose input
// is full does: the tool's writes find no room.
struct fm_stall_t
{
  int fd = -1;
};

static bool fmStallOpen(fm_stall_t *p, const std::string &path)
{
  p->fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  return p->fd >= 0;
}

static void fmStallHold(fm_stall_t *p)
{
  tcflow(p->fd, TCOOFF);
}

static void fmStallClose(fm_stall_t *p)
{
  if (p->fd >= 0)
  {
    tcflow(p->fd, TCOON);
    close(p->fd);
    p->fd = -1;
  }
}

std::string fmPortFree(const std::string &path)
{
  if (access(path.c_str(), F_OK) != 0)
  {
    return "";  // the device went away with the simulator
  }
  return portLockRefusal(path);
}

static std::vector<std::string> fmToolArgs(const fm_cell_t &c, const devsim_t &sim, const std::string &file)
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
  if (c.block != 0)
  {
    argv.insert(argv.end(), {"--block-size", std::to_string(c.block)});
  }
  return argv;
}

void fmRunCell(const fm_cell_t &c)
{
  devsim_t                 sim;
  image_spec_t             spec;
  std::string              flash    = tempDir() + "/flash-" + c.name + ".bin";
  std::vector<std::string> sim_args = fmJoin(c.fault->sim_args(c), fmDeviceArgs(c.device));
  std::string              file;
  std::string              image;
  fm_stall_t               stall;
  proc_t                   tool;
  bool                     hold_in_loop = c.fault->holds_line && c.req > 1;

  if (c.job == FM_DOWN)
  {
    spec.length                  = FM_IMAGE_LEN;
    image                        = imageMake(spec);
    file                         = writeTempFile("fw-" + c.name + ".bin", image);
    std::vector<std::string> ver = downSimVersionArgs();
    sim_args.insert(sim_args.end(), ver.begin(), ver.end());
  }
  else
  {
    file = writeTempFile("tone-" + c.name + ".wav", audio_e2e::makeRawWav(2, 8000, FM_WAV_LEN));
  }
  sim_args.insert(sim_args.end(), {"--flash-out", flash});
  if (hold_in_loop)
  {
    // Blocks slow enough that the hold lands inside the write loop.
    sim_args.insert(sim_args.end(), {"--delay-ms", "100:0x08"});
  }
  ASSERT_TRUE(devsimStart(&sim, c.link, sim_args));

  if (c.fault->holds_line)
  {
    ASSERT_TRUE(fmStallOpen(&stall, sim.endpoint)) << strerror(errno);
    if (!hold_in_loop)
    {
      fmStallHold(&stall);
    }
  }

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(procStart(&tool, fmToolArgs(c, sim, file)));
  if (hold_in_loop)
  {
    EXPECT_TRUE(procWaitFor(&tool, "firm write : ", 20000)) << tool.out;
    fmStallHold(&stall);
  }
  proc_result_t r    = procWait(&tool, fmBoundMs(c) + 20000);
  unsigned      took = (unsigned)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();

  // Before the simulator goes: the tool must have let go of the port.
  std::string port_state = c.link == DEVSIM_PTY ? fmPortFree(sim.endpoint) : "";
  fmStallClose(&stall);
  std::string sim_err = devsimStop(&sim);

  ASSERT_FALSE(r.timed_out) << "hung; stdout so far:\n"
                            << r.out;
  EXPECT_LT(took, fmBoundMs(c)) << r.out;
  if (c.fault->check_cpu)
  {
    // A tool that waits uses a few percent of a core beyond its start-up;
    // one that spins on a dead port uses most of one, even on a loaded
    // machine.
    EXPECT_LT(r.cpu_ms, took / 4 + FM_CPU_START_MS) << "processor time " << r.cpu_ms << " ms of " << took << " ms";
  }
  EXPECT_EQ(port_state, "");
  EXPECT_EQ(fmTail(r.out, 7), "\n\nexit\n") << r.out;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;

  fm_outcome_t expect = fmExpect(c);
  if (expect.out_of_step != nullptr && c.job == FM_AUDIO)
  {
    // The stream plays to its end and then does not pass.
    EXPECT_EQ(r.status, 1) << r.out << r.err << sim_err;
    EXPECT_NE(r.err.find("0x0024 ERR_CMD_OUT_OF_STEP: the board's answers were out of step"), std::string::npos)
      << r.err;
    EXPECT_EQ(r.out.find("Fail"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("File End\nfree()\n"), std::string::npos) << r.out;
    return;
  }
  if (expect.out_of_step != nullptr)
  {
    // No transcript line for it: the step the check guards was never sent.
    EXPECT_EQ(r.status, 1) << r.out << r.err << sim_err;
    EXPECT_NE(r.err.find("the board's answers were out of step with the requests"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Fail"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("firm update:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("tag  verify: OK") != std::string::npos, std::string(expect.out_of_step) == "update")
      << r.out;
    EXPECT_NE(r.out.find("tag  write : OK\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[ Wait, Reset Booting.. ]"), std::string::npos) << r.out;
    return;
  }
  const fm_step_t *p_fail = expect.p_fail;
  if (p_fail == nullptr)
  {
    EXPECT_EQ(r.status, 0) << r.out << r.err << sim_err;
    EXPECT_EQ(r.out.find("Fail"), std::string::npos) << r.out;
    if (c.job == FM_DOWN)
    {
      EXPECT_NE(r.out.find("firm update: OK"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("[ Download End.. ]"), std::string::npos) << r.out;
      EXPECT_EQ(downCheckFlash(flash, image), "") << "simulator status " << sim.status << ":\n"
                                                  << sim_err;
    }
    else
    {
      EXPECT_NE(r.out.find("File End\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("free()\n"), std::string::npos) << r.out;
    }
    return;
  }

  EXPECT_EQ(r.status, 1) << r.out << r.err << sim_err;
  EXPECT_EQ(r.err.find("out of step"), std::string::npos) << r.err;
  std::string line = fmFailLine(c, *p_fail, expect.err);
  if (hold_in_loop)
  {
    line = line.substr(0, line.find("addr"));  // whichever block the hold caught
  }
  size_t at = r.out.find(line);
  EXPECT_NE(at, std::string::npos) << "expected:\n"
                                   << line << "in:\n"
                                   << r.out;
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
