#include "fault_matrix_jobs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>

#include "audio_run.h"
#include "download_run.h"
#include "le_bytes.h"
#include "proc.h"

namespace fault_matrix {

#define FJ_IMAGE_LEN   9000u  // five read requests on either link
#define FJ_HEAD_LEN    1100u  // a padded image's random bytes and version record; the padding follows
#define FJ_PAD         0x5A
#define FJ_READ_SERIAL 2048u  // bytes one read answer carries
#define FJ_READ_UDP    2038u
#define FJ_BAUD        19200u  // the tool's rate when -b is not given
// The board's time per request: a flash read's, long enough that an
// answer one too many comes after the tool's next request even on a loaded
// machine; short beside the stream's room requests, which follow blocks
// sent without an answer.
#define FJ_BUSY_MS        "20"
#define FJ_BUSY_STREAM_MS "2"
#define FJ_WORN_MASK      0x01
#define FJ_FLASH_SIZE     (1024u * 1024u)  // the simulator's firmware area
#define FJ_REFUSAL        0x000A           // what a refused request hidden behind a stale answer says
#define FJ_PAD_FRAMES     350u             // at most one block of silence after a stream's last frame

// ---- the board and its images -------------------------------------------------

static unsigned fjDiv(unsigned a, unsigned b)
{
  return (a + b - 1) / b;
}

static unsigned fjReadBlock(devsim_link_t link)
{
  return link == DEVSIM_PTY ? FJ_READ_SERIAL : FJ_READ_UDP;
}

// A read waits 2 s and, on a serial line, the answer's time on the line.
static unsigned fjReadTimeout(devsim_link_t link)
{
  unsigned line_ms = ((FJ_READ_SERIAL + 10) * 10 * 1000 + FJ_BAUD - 1) / FJ_BAUD;
  return 2000 + (link == DEVSIM_PTY ? line_ms : 0);
}

// The byte a worn, other or twin board holds otherwise is the last of the
// image's last full read block, in the padding: an answer of the block
// before it taken in its place carries the same bytes but for it. A read
// loop shifted by one answer takes it so, and drops it when the last
// (shorter) request meets it; a duplicated answer of the block before does
// it at once.
static unsigned fjWornEnd(devsim_link_t link)
{
  return FJ_IMAGE_LEN / fjReadBlock(link) * fjReadBlock(link);
}

static std::string fjImage(fj_image_t kind)
{
  image_spec_t spec;

  spec.length       = FJ_IMAGE_LEN;
  spec.seed         = 11;
  std::string bytes = imageMake(spec);
  if (kind == FJ_IMAGE_PADDED)
  {
    bytes.replace(FJ_HEAD_LEN, std::string::npos, std::string(FJ_IMAGE_LEN - FJ_HEAD_LEN, (char)FJ_PAD));
  }
  return bytes;
}

// Another build of the same size: the last byte of the last full read
// block differs, or (keep_crc) the three before it differ by the CRC-16's
// polynomial, which leaves the CRC as it was.
static std::string fjOtherImage(const std::string &image, devsim_link_t link, bool keep_crc)
{
  std::string other = image;
  unsigned    end   = fjWornEnd(link);

  if (!keep_crc)
  {
    other[end - 1] ^= FJ_WORN_MASK;
    return other;
  }
  other[end - 3] ^= 0x01;
  other[end - 2] ^= (char)0x80;
  other[end - 1] ^= 0x05;
  return other;
}

// The area the board holds when the run starts, "" for an erased one.
static std::string fjAreaBefore(const fj_cell_t &c, const std::string &image)
{
  std::string area;

  switch (c.col->board)
  {
    case FJ_BOARD_IMAGE:
      return downFlashArea(image);
    case FJ_BOARD_WORN:
      area = downFlashArea(image);
      area[1024 + fjWornEnd(c.link) - 1] ^= FJ_WORN_MASK;
      return area;
    case FJ_BOARD_OTHER:
      return downFlashArea(fjOtherImage(image, c.link, false));
    case FJ_BOARD_TWIN:
      return downFlashArea(fjOtherImage(image, c.link, true));
    default:
      return "";
  }
}

static unsigned fjFlipAddr(devsim_link_t link)
{
  return 1024 + fjWornEnd(link) - 1;
}

// The area as the board reads it: a byte that does not keep its value is
// the changed one once written.
static std::string fjAsRead(const fj_cell_t &c, std::string area)
{
  unsigned at = fjFlipAddr(c.link);

  if (c.col->board == FJ_BOARD_FLIP && area.size() > at && area[at] != '\xFF')
  {
    area[at] ^= FJ_WORN_MASK;
  }
  return area;
}

struct fj_tag_t
{
  uint32_t magic = 0;
  uint32_t addr  = 0;
  uint32_t size  = 0;
  uint32_t crc   = 0;
};

static fj_tag_t fjTagOf(const std::string &area)
{
  fj_tag_t tag;

  if (area.size() >= 20)
  {
    tag.magic = leGet32(area, 0);
    tag.addr  = leGet32(area, 4);
    tag.size  = leGet32(area, 8);
    tag.crc   = leGet32(area, 12);
  }
  return tag;
}

// The image the board's tag names, as the board holds it ("" without a valid tag).
static std::string fjTagged(const std::string &area)
{
  fj_tag_t tag = fjTagOf(area);

  if (tag.magic != 0x54414720 || tag.addr != 1024 || tag.size == 0 || tag.size > area.size() - 1024)
  {
    return "";
  }
  return area.substr(1024, tag.size);
}

// ---- columns and steps ----------------------------------------------------------

static const fm_step_t &fjStepOf(const std::vector<fm_step_t> &steps, const char *name)
{
  for (const fm_step_t &s : steps)
  {
    if (s.name == std::string(name))
    {
      return s;
    }
  }
  return steps.front();
}

// Steps are costly where a late, lost or held answer is worth its time-out:
// at a retried request whose retry can take what comes late (the middle of
// a read loop, read info, the skip's tag read, a write block, a room
// request); elsewhere only the faults that cost none are played.
static fj_step_t fjDown(const char *name, unsigned occ, bool is_costly, bool is_last = false)
{
  return {fjStepOf(fmDownSteps(), name), occ, false, is_last, is_costly};
}

static fj_step_t fjAudio(const char *name, unsigned occ, bool is_costly, bool is_last = false)
{
  return {fjStepOf(fmAudioSteps(), name), occ, false, is_last, is_costly};
}

// A read of the job's loop, tried three times as a block write is.
static fj_step_t fjRead(const char *name, unsigned occ, bool is_costly, bool is_last = false)
{
  return {{name, 0x0009, FM_PLACE_BLOCK, false, 3, 0, false, false, {0x000E}}, occ, true, is_last, is_costly};
}

static fj_step_t fjOnce(const char *name, uint16_t cmd, bool is_record, bool is_last)
{
  return {{name, cmd, FM_PLACE_FIRST, false, 1, 2000, false, is_record, {FJ_REFUSAL}}, 1, false, is_last, false};
}

// The download's own read info is in the matrix of exact outcomes; the
// looking jobs' is where its displaced answer lands in the job's reads.
// clang-format off
static const std::vector<fj_column_t> &fjColumns(void)
{
  static const std::vector<fj_column_t> columns = {
    {"down", FJ_DOWN, FJ_BOARD_FRESH, FJ_IMAGE_PADDED,
     {fjDown("block", 2, true), fjDown("update", 1, false, true)}},
    {"info", FJ_INFO, FJ_BOARD_IMAGE, FJ_IMAGE_PADDED,
     {fjDown("info", 1, true), fjOnce("version", 0x0001, true, false), fjOnce("firm_version", 0x0006, true, true)}},
    // The tag is the first read, then the image's five blocks: the middle
    // one is the image's third, the one before the block a worn board
    // changed.
    {"read_worn", FJ_READ, FJ_BOARD_WORN, FJ_IMAGE_PADDED,
     {fjRead("block", 4, true), fjRead("last", FJ_OCC_LAST, false, true)}},
    {"read_random", FJ_READ, FJ_BOARD_IMAGE, FJ_IMAGE_RANDOM,
     {fjRead("block", 4, false), fjRead("last", FJ_OCC_LAST, false, true)}},
    // The whole image, read twice.
    {"read_raw_worn", FJ_READ_RAW, FJ_BOARD_WORN, FJ_IMAGE_PADDED,
     {fjDown("info", 1, true), fjRead("block", 3, true), fjRead("last", FJ_OCC_LAST, false, true)}},
    {"compare_worn", FJ_COMPARE, FJ_BOARD_WORN, FJ_IMAGE_PADDED,
     {fjRead("block", 4, true), fjRead("last", FJ_OCC_LAST, false, true)}},
    {"compare_random", FJ_COMPARE, FJ_BOARD_IMAGE, FJ_IMAGE_RANDOM,
     {fjRead("block", 4, false), fjRead("last", FJ_OCC_LAST, false, true)}},
    // The image's blocks are read back first, then the tag.
    {"read_back_flip", FJ_READ_BACK, FJ_BOARD_FLIP, FJ_IMAGE_PADDED,
     {fjRead("block", 3, true), fjRead("tag", FJ_OCC_LAST, false)}},
    {"skip_same_image", FJ_SKIP_SAME, FJ_BOARD_IMAGE, FJ_IMAGE_PADDED,
     {fjRead("tag", 1, true), fjDown("verify", 1, false), fjOnce("jump", 0x000C, false, true)}},
    {"skip_same_other", FJ_SKIP_SAME, FJ_BOARD_OTHER, FJ_IMAGE_PADDED, {fjRead("tag", 1, false)}},
    {"skip_same_twin", FJ_SKIP_SAME, FJ_BOARD_TWIN, FJ_IMAGE_PADDED, {}},
    {"stream", FJ_STREAM, FJ_BOARD_FRESH, FJ_IMAGE_PADDED,
     {fjAudio("begin", 1, false), fjAudio("ready", 2, true), fjAudio("end", 1, false, true)}},
  };
  return columns;
}
// clang-format on

static bool fjWrites(fj_job_t job)
{
  return job == FJ_DOWN || job == FJ_READ_BACK || job == FJ_SKIP_SAME;
}

// The commands of the run on a board that holds what the column says and
// answers every request, in order, as far as they are known ahead. A board
// that does not echo is asked read info again before verify and before
// update or jump, to show its answers in step.
static std::vector<uint16_t> fjRunRequests(const fj_column_t &col, devsim_link_t link, fm_device_t device)
{
  std::vector<uint16_t> sync   = device == FM_DEV_ECHO ? std::vector<uint16_t>() : std::vector<uint16_t>{0x0000};
  unsigned              writes = fjDiv(FJ_IMAGE_LEN, link == DEVSIM_PTY ? FM_BLOCK_SERIAL : FM_BLOCK_UDP);
  unsigned              reads  = fjDiv(FJ_IMAGE_LEN, fjReadBlock(link));
  std::vector<uint16_t> seq    = {0x0000};
  std::vector<uint16_t> write  = {0x000D, 0x0001, 0x0007};
  std::vector<uint16_t> finish = sync;

  write.insert(write.end(), writes + 1, 0x0008);  // the image's blocks, then the tag
  finish.insert(finish.end(), {0x000A, 0x000E});
  finish.insert(finish.end(), sync.begin(), sync.end());
  finish.push_back(0x000B);
  switch (col.job)
  {
    case FJ_DOWN:
    case FJ_READ_BACK:
      seq.insert(seq.end(), write.begin(), write.end());
      seq.insert(seq.end(), col.job == FJ_READ_BACK ? reads + 1 : 0, 0x0009);
      seq.insert(seq.end(), finish.begin(), finish.end());
      return seq;
    case FJ_SKIP_SAME:
      seq.push_back(0x0009);
      if (col.board == FJ_BOARD_IMAGE)
      {
        seq.insert(seq.end(), sync.begin(), sync.end());
        seq.push_back(0x000A);
        seq.insert(seq.end(), sync.begin(), sync.end());
        seq.push_back(0x000C);
        return seq;
      }
      seq.insert(seq.end(), write.begin(), write.end());
      seq.insert(seq.end(), finish.begin(), finish.end());
      return seq;
    case FJ_INFO:
      return {0x0000, 0x0001, 0x0006};
    case FJ_READ:
    case FJ_COMPARE:
      seq.insert(seq.end(), reads + 1, 0x0009);
      return seq;
    case FJ_READ_RAW:
      seq.insert(seq.end(), 2 * reads, 0x0009);
      return seq;
    default:
      return fmRunRequests(FM_AUDIO, link);
  }
}

// ---- faults -----------------------------------------------------------------------

struct fj_fault_t
{
  const char *name;
  bool        is_any_type;  // played on a board whose answers are of another packet type too
  bool (*exists)(const fj_cell_t &c);
  std::vector<std::string> (*sim_args)(const fj_cell_t &c);
};

static std::string fjAt(const fj_cell_t &c)
{
  return fmHex(c.step.cmd) + "@" + std::to_string(c.occ);
}

// Past the time-out, and inside the retry's wait, so that the retry meets it.
static unsigned fjLateMs(const fm_step_t &s)
{
  return s.timeout_ms + std::min(s.timeout_ms / 2, 600u);
}

static bool fjRetried(const fj_cell_t &c)
{
  return c.step.attempts > 1;
}

// A fault that costs the run a time-out, where the time can buy a finding:
// a retry takes what comes late.
static bool fjTimed(const fj_cell_t &c)
{
  return c.is_costly && fjRetried(c);
}

// The request after the cell's, when known ahead: its command and which
// request of that command it is.
static bool fjNext(const fj_cell_t &c, uint16_t *p_cmd, unsigned *p_occ)
{
  if (c.req == 0 || c.req >= c.seq.size())
  {
    return false;
  }
  *p_cmd = c.seq[c.req];
  *p_occ = (unsigned)std::count(c.seq.begin(), c.seq.begin() + c.req + 1, *p_cmd);
  return true;
}

static std::vector<std::string> fjJoin(std::vector<std::string> a, const std::vector<std::string> &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The answer sent twice: again just ahead of the next answer, or (after
// the run's last request, when no answer follows) right after itself.
static std::vector<std::string> fjDupArgs(const fj_cell_t &c)
{
  return {c.is_last ? "--repeat-answer" : "--duplicate", fjAt(c) + ":1"};
}

static const fj_fault_t fj_faults[] = {
  // Late past its time-out once: the retry takes it, and the retry's own
  // answer comes after the next request has gone out.
  {"late", false, fjTimed,
   [](const fj_cell_t &c) -> std::vector<std::string> {
     return {"--delay-ms", std::to_string(fjLateMs(c.step)) + ":" + fjAt(c) + ":1"};
   }},
  // Lost once: the retry's answer is the only one.
  {"lost", false, [](const fj_cell_t &c) { return fjTimed(c) && c.device == FM_DEV_ECHO; },
   [](const fj_cell_t &c) -> std::vector<std::string> { return {"--drop-answer", "1:" + fjAt(c)}; }},
  // Held: it comes only just ahead of the retry's answer, in the same write.
  {"held", false, fjTimed,
   [](const fj_cell_t &c) -> std::vector<std::string> { return {"--hold-answer", fjAt(c) + ":1"}; }},
  {"dup", false, [](const fj_cell_t &) { return true; }, fjDupArgs},
  // Unasked: a log packet just ahead of the answer.
  {"unasked", false, [](const fj_cell_t &) { return true; },
   [](const fj_cell_t &c) -> std::vector<std::string> { return {"--log-packets", fjAt(c) + ":1"}; }},
  // An answer of another type (an event): a board that echoes is not yet
  // known to at read info, whose code is 0; a board that sends code 0 in
  // every answer cannot be told by its codes at all.
  {"retype", false,
   [](const fj_cell_t &c) {
     return c.device == FM_DEV_CODE0 || (c.device == FM_DEV_ECHO && c.step.cmd == 0x0000) || fjTimed(c);
   },
   [](const fj_cell_t &c) -> std::vector<std::string> { return {"--retype-answer", fjAt(c) + ":2:1"}; }},
  // A read answered with the bytes of the range after the one asked for
  // (on a worn board, the changed byte shows twice).
  {"misplaced", false, [](const fj_cell_t &c) { return c.step.cmd == 0x0009 && c.occ >= 2 && !c.is_last; },
   [](const fj_cell_t &c) -> std::vector<std::string> { return {"--misplace-read", std::to_string(c.occ)}; }},
  // On a board that does not echo: the answer sent twice, the second time
  // ahead of a refusal of the next request, which it would hide.
  {"dup_hides", true,
   [](const fj_cell_t &c) {
     uint16_t next;
     unsigned occ;
     return c.device != FM_DEV_ECHO && fjNext(c, &next, &occ) && next != c.step.cmd;
   },
   [](const fj_cell_t &c) -> std::vector<std::string> {
     uint16_t next = 0;
     unsigned occ  = 0;
     fjNext(c, &next, &occ);
     return fjJoin(fjDupArgs(c),
                   {"--fail", fmHex(next) + "@" + std::to_string(occ) + ":" + fmHex(FJ_REFUSAL) + ":1"});
   }},
};

// ---- cells --------------------------------------------------------------------------

static const char *fjLinkName(devsim_link_t link)
{
  return link == DEVSIM_PTY ? "serial_" : "udp_";
}

static const char *fjDeviceName(fm_device_t device)
{
  switch (device)
  {
    case FM_DEV_CODE0:
      return "_code0";
    case FM_DEV_TYPE2:
      return "_type2";
    default:
      return "";
  }
}

static fj_cell_t fjCell(const fj_column_t &col, devsim_link_t link, fm_device_t device, const fj_step_t *p_step)
{
  fj_cell_t c = {};

  c.col     = &col;
  c.link    = link;
  c.device  = device;
  c.fault   = nullptr;
  c.seq     = fjRunRequests(col, link, device);
  c.is_last = false;
  c.occ     = 0;
  c.req     = 0;
  c.name    = std::string(fjLinkName(link)) + col.name + "_none";
  if (p_step == nullptr)
  {
    return c;
  }
  c.step      = p_step->step;
  c.is_last   = p_step->is_last;
  c.is_costly = p_step->is_costly;
  if (p_step->is_read)
  {
    c.step.timeout_ms = fjReadTimeout(link);
  }
  c.occ = p_step->occ;
  if (c.occ == FJ_OCC_LAST)
  {
    c.occ = (unsigned)std::count(c.seq.begin(), c.seq.end(), c.step.cmd);
  }
  for (size_t i = 0, n = 0; i < c.seq.size(); i++)
  {
    if (c.seq[i] == c.step.cmd && ++n == c.occ)
    {
      c.req = (unsigned)i + 1;
      break;
    }
  }
  return c;
}

std::vector<fj_cell_t> fjCells(const std::vector<devsim_link_t> &links)
{
  std::vector<fj_cell_t> cells;

  for (devsim_link_t link : links)
  {
    for (const fj_column_t &col : fjColumns())
    {
      cells.push_back(fjCell(col, link, FM_DEV_ECHO, nullptr));
      for (const fj_step_t &s : col.steps)
      {
        for (fm_device_t device : {FM_DEV_ECHO, FM_DEV_CODE0, FM_DEV_TYPE2})
        {
          for (const fj_fault_t &f : fj_faults)
          {
            fj_cell_t c = fjCell(col, link, device, &s);
            if ((device == FM_DEV_TYPE2 && !f.is_any_type) || !f.exists(c))
            {
              continue;
            }
            c.fault = &f;
            c.name  = std::string(fjLinkName(link)) + col.name + "_" + s.step.name + "_" + f.name +
                     fjDeviceName(device);
            cells.push_back(c);
          }
        }
      }
    }
  }
  return cells;
}

// ---- running a cell ------------------------------------------------------------------

static std::vector<std::string> fjToolArgs(const fj_cell_t &c, const devsim_t &sim, const std::string &file,
                                           const std::string &out)
{
  std::vector<std::string> argv = {loaderPath()};

  if (c.col->job == FJ_STREAM)
  {
    return audio_e2e::toolArgs(c.link, sim.endpoint, file);
  }
  if (c.link == DEVSIM_UDP)
  {
    argv.insert(argv.end(), {"-m", "udp"});
  }
  argv.insert(argv.end(), {"-p", sim.endpoint});
  switch (c.col->job)
  {
    case FJ_INFO:
      argv.push_back("--info");
      break;
    case FJ_READ:
      argv.insert(argv.end(), {"--read", out});
      break;
    case FJ_READ_RAW:
      argv.insert(argv.end(), {"--read", out, "--read-raw", "0x400", std::to_string(FJ_IMAGE_LEN)});
      break;
    case FJ_COMPARE:
      argv.insert(argv.end(), {"--compare", file});
      break;
    case FJ_READ_BACK:
      argv.insert(argv.end(), {"-f", file, "--read-back"});
      break;
    case FJ_SKIP_SAME:
      argv.insert(argv.end(), {"-f", file, "--skip-same"});
      break;
    default:
      argv.insert(argv.end(), {"-f", file});
      break;
  }
  return argv;
}

// The longest one step of the job can take: an answer taken for the wrong
// request may cost one more.
static unsigned fjLongestStepMs(const fj_cell_t &c)
{
  switch (c.col->job)
  {
    case FJ_INFO:
      return 3 * 2000;
    case FJ_READ:
    case FJ_READ_RAW:
    case FJ_COMPARE:
      return 3 * fjReadTimeout(c.link);
    case FJ_STREAM:
      return 3 * 100;
    default:
      return std::max(5000u, 3 * fjReadTimeout(c.link));  // erase, update; a read back
  }
}

// The longest a cell may take: the faulty step's attempts, one more step
// lost to an answer taken for the wrong request, a download's end and
// reboot wait, a stream whose blocks fail, and a fixed slack.
static unsigned fjBoundMs(const fj_cell_t &c)
{
  unsigned ms = FM_SLACK_MS + fjLongestStepMs(c);

  if (c.fault != nullptr)
  {
    ms += c.step.attempts * (c.step.timeout_ms + 10);
  }
  if (fjWrites(c.col->job))
  {
    ms += 1000 + FM_REBOOT_MS + 500;
  }
  if (c.col->job == FJ_STREAM)
  {
    ms += (FM_WAV_LEN / 1000 + 2) * (fmAudioWriteMs() + 3 * 100) + 100;
  }
  return ms;
}

// Files in the folder of path whose names begin with its name: the file
// itself and any temporary one beside it.
static int fjFilesLike(const std::string &path)
{
  std::string dir   = path.substr(0, path.rfind('/'));
  std::string name  = path.substr(path.rfind('/') + 1);
  int         n     = 0;
  DIR        *p_dir = opendir(dir.c_str());

  for (struct dirent *p_ent; p_dir != nullptr && (p_ent = readdir(p_dir)) != nullptr;)
  {
    n += std::string(p_ent->d_name).rfind(name, 0) == 0 ? 1 : 0;
  }
  if (p_dir != nullptr)
  {
    closedir(p_dir);
  }
  return n;
}

static bool fjEndsWith(const std::string &s, const std::string &end)
{
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The board answered cmd with code 0 at least once (its -v log): an OK
// line for that step is then not another answer's.
static bool fjAnsweredOk(const std::string &sim_err, uint16_t cmd)
{
  char        key[48];
  std::string line;

  snprintf(key, sizeof(key), "devsim: tx cmd 0x%04X err 0x0000 ", (unsigned)cmd);
  for (size_t at = sim_err.find(key); at != std::string::npos; at = sim_err.find(key, at + 1))
  {
    line = sim_err.substr(at, sim_err.find('\n', at) - at);
    if (line.find(" dropped") == std::string::npos)
    {
      return true;
    }
  }
  return false;
}

// The text after label up to the end of its line, "" when it is not there.
static std::string fjAfter(const std::string &out, const std::string &label)
{
  size_t at = out.find(label);

  if (at == std::string::npos)
  {
    return "";
  }
  at += label.size();
  return out.substr(at, out.find('\n', at) - at);
}

// The stream: what the board recorded is the file's frames from byte 1024
// on, whole and in order, then at most one block of silence.
static std::string fjStreamWhole(const std::string &wav, const std::string &heard)
{
  std::string sent = wav.substr(1024);

  if (heard.size() < 44 || heard.compare(0, 4, "RIFF") != 0)
  {
    return "no recording";
  }
  std::string got = heard.substr(44);
  if (got.size() < sent.size())
  {
    return "frames lost: " + std::to_string(got.size() / 4) + " of " + std::to_string(sent.size() / 4);
  }
  for (size_t i = 0; i < sent.size(); i += 4)
  {
    if (got.compare(i, 4, sent, i, 4) != 0)
    {
      return "frame " + std::to_string(i / 4) + " differs";
    }
  }
  if ((got.size() - sent.size()) / 4 >= FJ_PAD_FRAMES || got.find_first_not_of('\0', sent.size()) != std::string::npos)
  {
    return "more than one block of silence after the last frame";
  }
  return "";
}

// The --info line of this board, field by field: each as the board holds
// it, or "-" for a record the tool said (standard error) it could not read.
static void fjCheckInfoLine(const std::string &line, const std::string &endpoint, const std::string &err)
{
  std::vector<std::string>       got;
  bool                           no_ver     = err.find("read version: Fail") != std::string::npos;
  bool                           no_firm    = no_ver && err.find("firm version: Fail") != std::string::npos;
  const std::vector<std::string> expect     = {endpoint, "bootloader", "sim-boot", "B2.1", "test-firmware", "V231213R1"};
  const std::vector<bool>        unknown_ok = {false, false, no_ver, no_ver, no_firm, no_firm};

  for (size_t at = 0; at <= line.size();)
  {
    size_t end = std::min(line.find('\t', at), line.size());
    got.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(got.size(), expect.size()) << line;
  for (size_t i = 0; i < expect.size(); i++)
  {
    EXPECT_TRUE(got[i] == expect[i] || (unknown_ok[i] && got[i] == "-"))
      << "field " << i << " is '" << got[i] << "', the board's is '" << expect[i] << "'\n"
      << line << "\n"
      << err;
  }
}

// What the board and the run left behind.
struct fj_seen_t
{
  proc_result_t r;
  std::string   sim_err;
  std::string   before;   // the board's area when the run started
  std::string   flashed;  // and when it ended
  std::string   after;    // the same as the board reads it
  std::string   image;    // the image or WAV file the run was given
  std::string   out;      // the --read path
  std::string   heard;    // the stream's recording
  std::string   endpoint;
};

// Every line that says OK, identical, matches or holds says what is so.
static void fjCheckClaims(const fj_cell_t &c, const fj_seen_t &s)
{
  const std::string &out = s.r.out;

  if (c.col->job == FJ_STREAM)
  {
    return;  // the stream claims only that it reached the file's end
  }
  fj_tag_t    tag    = fjTagOf(s.before);
  std::string tagged = fjTagged(s.before);
  std::string raw    = s.before.substr(1024, FJ_IMAGE_LEN);

  if (out.find("tag  size  : ") != std::string::npos)
  {
    EXPECT_EQ(fjAfter(out, "tag  size  : "), std::to_string(tag.size) + " Bytes") << "not the board's tag\n"
                                                                                  << out;
    char crc[16];
    snprintf(crc, sizeof(crc), "0x%04X", (unsigned)(tag.crc & 0xFFFF));
    EXPECT_EQ(fjAfter(out, "tag  crc   : "), crc) << "not the board's tag\n"
                                                  << out;
  }
  if (out.find("read check : OK, CRC-16") != std::string::npos)
  {
    EXPECT_EQ(imageCrc(tagged), tag.crc & 0xFFFF) << "the board's bytes do not match its tag\n"
                                                  << out;
  }
  if (out.find("file save  : OK, ") != std::string::npos)
  {
    EXPECT_TRUE(downReadFile(s.out) == (c.col->job == FJ_READ_RAW ? raw : tagged) && !tagged.empty())
      << "the saved file is not the board's bytes\n"
      << out;
  }
  if (out.find("compare    : identical") != std::string::npos)
  {
    EXPECT_EQ(s.before.compare(1024, s.image.size(), s.image), 0) << "the board's bytes differ from the file\n"
                                                                  << out;
  }
  if (out.find("tag        : matches") != std::string::npos)
  {
    EXPECT_EQ(s.before.compare(0, 20, downTagRecord(s.image)), 0) << "the board's tag names another image\n"
                                                                  << out;
  }
  if (out.find("firm same  : the board holds this image") != std::string::npos)
  {
    EXPECT_EQ(downCheckArea(s.before, s.image), "") << "skipped a board that did not hold the image\n"
                                                    << out;
  }
  if (out.find("tag  write : OK") != std::string::npos)
  {
    EXPECT_EQ(s.flashed.compare(0, 20, downTagRecord(s.image)), 0) << "the board holds no such tag\n"
                                                                   << out;
  }
  if (out.find("firm write : OK") != std::string::npos)
  {
    EXPECT_EQ(s.flashed.compare(1024, s.image.size(), s.image), 0) << "the board does not hold the image\n"
                                                                   << out;
  }
  if (out.find("read back  : OK") != std::string::npos)
  {
    EXPECT_EQ(downCheckArea(s.after, s.image), "") << "read back OK from a board that reads otherwise\n"
                                                   << out;
  }
  // clang-format off
  const struct { const char *line; uint16_t cmd; } steps[] = {
    {"firm erase : OK", 0x0007}, {"tag  verify: OK", 0x000A}, {"firm update: OK", 0x000B}, {"firm jump  : OK", 0x000C},
  };
  // clang-format on
  for (const auto &step : steps)
  {
    if (out.find(step.line) != std::string::npos)
    {
      EXPECT_TRUE(fjAnsweredOk(s.sim_err, step.cmd)) << "'" << step.line << "' on another request's answer\n"
                                                     << out;
    }
  }
  if (out.find("boot   name: ") != std::string::npos)
  {
    EXPECT_EQ(fjAfter(out, "boot   name: "), "sim-boot") << out;
    EXPECT_EQ(fjAfter(out, "boot   ver : "), "B2.1") << out;
  }
  if (!fjWrites(c.col->job) && c.col->job != FJ_STREAM)
  {
    EXPECT_TRUE(s.after == s.before) << "a job that only looks changed the board";
  }
  if (c.col->job == FJ_INFO && !out.empty())
  {
    fjCheckInfoLine(out.substr(0, out.find('\n')), s.endpoint, s.r.err);
  }
}

// Status 0 only if what the run claims is true; a --read that fails leaves
// no file.
static void fjCheckOracle(const fj_cell_t &c, const fj_seen_t &s)
{
  std::string tagged = fjTagged(s.before);

  if (s.r.status != 0)
  {
    if (c.col->job == FJ_READ || c.col->job == FJ_READ_RAW)
    {
      EXPECT_EQ(fjFilesLike(s.out), 0) << "a failed read left a file at the path (or a temporary beside it)";
    }
    return;
  }
  switch (c.col->job)
  {
    case FJ_DOWN:
    case FJ_READ_BACK:
    case FJ_SKIP_SAME:
      EXPECT_EQ(downCheckArea(s.after, s.image), "") << "status 0, and the board does not hold the image\n"
                                                     << s.r.out;
      break;
    case FJ_READ:
      EXPECT_TRUE(!tagged.empty() && downReadFile(s.out) == tagged) << "status 0, and the file is not the board's\n"
                                                                    << s.r.out;
      EXPECT_EQ(fjFilesLike(s.out), 1) << "a temporary file left beside the saved one";
      break;
    case FJ_READ_RAW:
      EXPECT_TRUE(downReadFile(s.out) == s.before.substr(1024, FJ_IMAGE_LEN))
        << "status 0, and the file is not the board's\n"
        << s.r.out;
      EXPECT_EQ(fjFilesLike(s.out), 1) << "a temporary file left beside the saved one";
      break;
    case FJ_COMPARE:
      EXPECT_TRUE(s.before.compare(1024, s.image.size(), s.image) == 0 &&
                  s.before.compare(0, 20, downTagRecord(s.image)) == 0)
        << "status 0, and the board does not hold the file\n"
        << s.r.out;
      break;
    case FJ_INFO:
      EXPECT_EQ(std::count(s.r.out.begin(), s.r.out.end(), '\n'), 1) << "status 0 and no line\n"
                                                                     << s.r.out;
      break;
    case FJ_STREAM:
      EXPECT_EQ(fjStreamWhole(s.image, s.heard), "") << s.r.out;
      EXPECT_EQ(devsimCount(s.sim_err, "violations"), 0) << "blocks beyond the board's room\n"
                                                         << s.sim_err;
      break;
  }
}

// The lines every run of the job ends with, whatever the outcome.
static void fjCheckClosing(const fj_cell_t &c, const proc_result_t &r)
{
  switch (c.col->job)
  {
    case FJ_INFO:
      EXPECT_TRUE(r.out.empty() || (fjEndsWith(r.out, "\n") && r.out.find('\n') == r.out.size() - 1)) << r.out;
      break;
    case FJ_READ:
    case FJ_READ_RAW:
      EXPECT_TRUE(fjEndsWith(r.out, "\n[ Read End.. ]\n\nexit\n")) << fmTail(r.out, 400);
      break;
    case FJ_COMPARE:
      EXPECT_TRUE(fjEndsWith(r.out, "\n[ Compare End.. ]\n\nexit\n")) << fmTail(r.out, 400);
      break;
    case FJ_STREAM:
      EXPECT_TRUE(fjEndsWith(r.out, "\n\nexit\n") && r.out.find("free()\n") != std::string::npos)
        << fmTail(r.out, 400);
      break;
    default:
      EXPECT_TRUE(fjEndsWith(r.out, "\n[ Download End.. ]\n\nexit\n")) << fmTail(r.out, 400);
      break;
  }
}

// How a fault-free run on the column's board ends: a worn board, or one
// whose byte does not keep its value, is found out by a job that judges
// what it reads (--read-raw saves a range as it stands).
static int fjCleanStatus(const fj_column_t &col)
{
  return (col.board == FJ_BOARD_WORN && col.job != FJ_READ_RAW) || col.board == FJ_BOARD_FLIP ? 1 : 0;
}

void fjRunCell(const fj_cell_t &c)
{
  const fj_column_t       &col   = *c.col;
  std::string              flash = tempDir() + "/flash-" + c.name + ".bin";
  std::string              rec   = tempDir() + "/heard-" + c.name + ".wav";
  std::vector<std::string> args  = {"-v", "--answer-delay-ms", col.job == FJ_STREAM ? FJ_BUSY_STREAM_MS : FJ_BUSY_MS};
  std::string              file;
  fj_seen_t                s;
  devsim_t                 sim;
  proc_t                   tool;

  s.image  = col.job == FJ_STREAM ? audio_e2e::makeRawWav(2, 8000, FM_WAV_LEN) : fjImage(col.image);
  s.out    = tempDir() + "/read-" + c.name + ".bin";
  file     = writeTempFile((col.job == FJ_STREAM ? "tone-" : "fw-") + c.name, s.image);
  s.before = col.job == FJ_STREAM ? "" : fjAreaBefore(c, s.image);
  if (col.board == FJ_BOARD_TWIN)
  {
    ASSERT_EQ(imageCrc(fjTagged(s.before)), imageCrc(s.image)) << "the twin's CRC-16 differs";
  }
  args = fjJoin(args, downSimVersionArgs());
  args = fjJoin(args, fmDeviceArgs(c.device));
  if (c.fault != nullptr)
  {
    args = fjJoin(args, c.fault->sim_args(c));
  }
  if (!s.before.empty())
  {
    args = fjJoin(args, {"--flash-in", writeTempFile("area-" + c.name + ".bin", s.before)});
  }
  if (col.board == FJ_BOARD_FLIP)
  {
    args = fjJoin(args, {"--flip-byte", fmHex(fjFlipAddr(c.link))});
  }
  args = fjJoin(args, col.job == FJ_STREAM ? std::vector<std::string>{"--record", rec}
                                           : std::vector<std::string>{"--flash-out", flash});
  s.before.resize(FJ_FLASH_SIZE, '\xFF');
  ASSERT_TRUE(devsimStart(&sim, c.link, args));
  s.endpoint = sim.endpoint;

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(procStart(&tool, fjToolArgs(c, sim, file, s.out)));
  s.r           = procWait(&tool, fjBoundMs(c) + 20000);
  unsigned took = (unsigned)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  std::string port_state = c.link == DEVSIM_PTY ? fmPortFree(sim.endpoint) : "";
  s.sim_err              = devsimStop(&sim);
  s.flashed              = col.job == FJ_STREAM ? "" : downReadFile(flash);
  s.after                = fjAsRead(c, s.flashed);
  s.heard                = col.job == FJ_STREAM ? downReadFile(rec) : "";

  ASSERT_FALSE(s.r.timed_out) << "hung; stdout so far:\n"
                              << s.r.out;
  EXPECT_LT(took, fjBoundMs(c)) << s.r.out;
  EXPECT_EQ(port_state, "");
  EXPECT_TRUE(s.r.status == 0 || s.r.status == 1) << "status " << s.r.status << "\n"
                                                  << s.r.out << s.r.err;
  EXPECT_EQ(s.r.err.find("Sanitizer"), std::string::npos) << s.r.err;
  fjCheckClosing(c, s.r);
  fjCheckClaims(c, s);
  fjCheckOracle(c, s);
  if (c.fault == nullptr)
  {
    // The board is what the column says: a fault-free run tells it.
    EXPECT_EQ(s.r.status, fjCleanStatus(col)) << s.r.out << s.r.err;
  }
}

}  // namespace fault_matrix
