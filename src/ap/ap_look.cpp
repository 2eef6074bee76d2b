#include "ap_look.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "ap_control.h"
#include "ap_err.h"
#include "ap_event.h"
#include "ap_image_check.h"
#include "ap_link.h"
#include "ap_out.h"
#include "ap_read.h"
#include "ap_report.h"
#include "ap_save.h"
#include "boot.h"
#include "cmd_udp.h"
#include "image_load.h"
#include "util.h"

// The jobs that look at a board and write nothing to it: --info, --read and
// --compare. Each opens the link as a download does and asks read info
// first; what each then reads is judged before it is believed (see
// ap_read.h).

#define LOOK_CMD_TIMEOUT_MS 2000
#define LOOK_TEXT_MAX       32  // version and name fields of firm_ver_t
#define LOOK_SHOWN_MAX      UTIL_ESC_SIZE(LOOK_TEXT_MAX)

typedef enum
{
  LOOK_NEXT,   // step done, go on
  LOOK_FAIL,   // the job failed (said why): closing lines, status 1
  LOOK_ABORT,  // interrupted: leave at once
} look_res_t;

typedef struct
{
  const arg_option_t  *p_opt;
  const char          *p_job;      // "info", "read", "compare"
  bool                 is_quiet;   // --info: one line on standard output, nothing else
  int                  step_ms;    // time of the step that ended last
  int                  stop_step;  // the step an interrupt ended, -1 for none
  bool                 is_saved;   // the --read file holds what was read, whole
  ap_read_t            rd;         // the last range read
  boot_info_t          info;
  firm_tag_t           tag;
  image_t              image;  // --compare: the file, as -f takes it
  uint16_t             image_crc;
  std::vector<uint8_t> bytes;  // what was read
} look_t;

// A line of the transcript: on standard output, but for --info, whose
// standard output holds its one line only.
static void lookShow(const look_t *p_look, const char *fmt, ...)
{
  va_list args;

  if (p_look->is_quiet)
  {
    return;
  }
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
}

// A failure line: the transcript's, or for --info standard error's.
static void lookSay(const look_t *p_look, const char *fmt, ...)
{
  va_list args;

  va_start(args, fmt);
  vfprintf(p_look->is_quiet ? stderr : stdout, fmt, args);
  va_end(args);
}

// A step begins (its begin event): the time its elapsed time counts from.
static uint32_t lookStepStart(report_look_step_t step)
{
  reportStepBegin(step);
  return millis();
}

// The tail every step shares: its time, the interrupt check, its failure
// line (p_fail, with the code) and the code's explanation, its outcome for
// the run report.
static look_res_t lookStepEnd(look_t *p_look, report_look_step_t step, uint32_t pre_time, uint16_t err_code,
                              const char *p_fail)
{
  p_look->step_ms = (int)(millis() - pre_time);
  if (bspIsAborted())
  {
    reportStep(step, REPORT_INTERRUPTED, OK, (uint32_t)p_look->step_ms);
    p_look->stop_step = (int)step;
    return LOOK_ABORT;
  }
  if (err_code != OK)
  {
    if (p_fail != nullptr)
    {
      lookSay(p_look, p_fail, (unsigned)err_code);
    }
    apErrTell(err_code);
    reportStep(step, REPORT_FAIL, err_code, (uint32_t)p_look->step_ms);
    return LOOK_FAIL;
  }
  reportStep(step, REPORT_OK, OK, (uint32_t)p_look->step_ms);
  return LOOK_NEXT;
}

// A step that failed without a code of the link (a check): its outcome only.
static look_res_t lookStepFailed(look_t *p_look, report_look_step_t step, uint32_t pre_time)
{
  p_look->step_ms = (int)(millis() - pre_time);
  reportStep(step, REPORT_FAIL, OK, (uint32_t)p_look->step_ms);
  return LOOK_FAIL;
}

// Reads the range into bytes, as the step p_step of the report.
static look_res_t lookReadRange(look_t *p_look, report_look_step_t step, uint32_t addr, uint32_t length,
                                const char *p_label)
{
  uint32_t pre_time = lookStepStart(step);

  // The bytes take memory as they come, not as the length promises.
  p_look->rd         = ap_read_t();
  p_look->rd.addr    = addr;
  p_look->rd.length  = length;
  p_look->rd.p_grow  = &p_look->bytes;
  p_look->rd.p_label = p_label;
  p_look->rd.p_step  = reportStepName(REPORT_JOB_READ, step);
  ap_read_res_t res  = apReadRange(p_look->p_opt, &p_look->rd);
  reportSetRead(p_look->rd.done, p_look->rd.ms, p_look->rd.us);
  if (res == AP_READ_OK)
  {
    // Its OK line is out: a stop that came after it is the next step's.
    p_look->step_ms = (int)(millis() - pre_time);
    reportStep(step, REPORT_OK, OK, (uint32_t)p_look->step_ms);
    return LOOK_NEXT;
  }
  return lookStepEnd(p_look, step, pre_time, p_look->rd.err_code, nullptr);
}

static look_res_t lookReadInfo(look_t *p_look)
{
  uint32_t   pre_time = lookStepStart(REPORT_LOOK_READ_INFO);
  uint16_t   err_code;
  look_res_t res;

  lookShow(p_look, "\n## Read Info \n##\n");
  err_code = apLinkReadInfo(&p_look->info, LOOK_CMD_TIMEOUT_MS);
  res      = lookStepEnd(p_look, REPORT_LOOK_READ_INFO, pre_time, err_code,
                    p_look->is_quiet ? "read info: Fail, 0x%04X\n" : "Fail : 0x%04X\n");
  if (res != LOOK_NEXT)
  {
    return res;
  }
  lookShow(p_look, p_look->info.mode == 0 ? "bootloader mode\n" : "firmware mode\n");
  reportSetDeviceMode(p_look->info.mode == 0 ? "bootloader" : "firmware");
  if (!p_look->is_quiet)
  {
    apLinkCtl(CMD_UDP_CTL_SHOW_IP, nullptr, 0);
  }
  return LOOK_NEXT;
}

// A name or version field of a record as the line shows it: escaped, "-"
// when the record is not known or the field is empty.
static void lookText(char *p_out, const firm_ver_t *p_ver, bool is_known, bool is_name)
{
  const char *p_src = is_name ? p_ver->name_str : p_ver->version_str;

  snprintf(p_out, LOOK_SHOWN_MAX, "-");
  if (is_known && p_ver->magic_number == VERSION_MAGIC_NUMBER && p_src[0] != 0)
  {
    utilEscapeText(p_out, LOOK_SHOWN_MAX, p_src, LOOK_TEXT_MAX);
  }
}

// The board as the line names it: the UDP device that answered, or the
// serial port as given.
static std::string lookBoardName(const look_t *p_look)
{
  char peer[CMD_UDP_PEER_MAX];

  if (apLinkPeer(peer, sizeof(peer)))
  {
    return peer;
  }
  return utilEscapeString(p_look->p_opt->port_str);
}

// --info: read version and the firmware-version record, then one line in
// the fields and order of a --scan line, the mode in words. The installed
// firmware's own record names it; read version's stands in when the board
// gives none.
static look_res_t lookInfo(look_t *p_look)
{
  boot_version_t ver;
  firm_ver_t     firm;
  uint32_t       pre_time = lookStepStart(REPORT_LOOK_READ_VERSION);
  uint16_t       err_code;
  bool           has_ver;
  bool           has_firm;
  char           text[4][LOOK_SHOWN_MAX];

  err_code = bootCmdReadVersion(&ver, LOOK_CMD_TIMEOUT_MS);
  has_ver  = err_code == OK;
  if (lookStepEnd(p_look, REPORT_LOOK_READ_VERSION, pre_time, err_code, "read version: Fail, 0x%04X\n") ==
      LOOK_ABORT)
  {
    return LOOK_ABORT;
  }
  pre_time = lookStepStart(REPORT_LOOK_FIRM_VERSION);
  err_code = bootCmdFirmVersion(&firm, LOOK_CMD_TIMEOUT_MS);
  has_firm = err_code == OK && firm.magic_number == VERSION_MAGIC_NUMBER;
  if (lookStepEnd(p_look, REPORT_LOOK_FIRM_VERSION, pre_time, err_code, "firm version: Fail, 0x%04X\n") ==
      LOOK_ABORT)
  {
    return LOOK_ABORT;
  }
  // The line is the job's result: its answers must be shown in step.
  pre_time = millis();
  err_code = bootSettle();
  if (err_code != OK || bspIsAborted())
  {
    return lookStepEnd(p_look, REPORT_LOOK_FIRM_VERSION, pre_time, err_code, nullptr);
  }
  lookText(text[0], &ver.boot, has_ver, true);
  lookText(text[1], &ver.boot, has_ver, false);
  lookText(text[2], has_firm ? &firm : &ver.firm, has_firm || has_ver, true);
  lookText(text[3], has_firm ? &firm : &ver.firm, has_firm || has_ver, false);
  apOutPrintf("%s\t%s\t%s\t%s\t%s\t%s\n", lookBoardName(p_look).c_str(),
              p_look->info.mode == 0 ? "bootloader" : "firmware", text[0], text[1], text[2], text[3]);
  reportSetDeviceVersion(text[0], text[1], text[2], text[3]);
  return LOOK_NEXT;
}

// Reads the tag record at 0 and shows it.
static look_res_t lookReadTag(look_t *p_look)
{
  uint32_t   pre_time = lookStepStart(REPORT_LOOK_READ_TAG);
  uint16_t   err_code;
  look_res_t res;

  lookShow(p_look, "\n## Read Tag \n##\n");
  err_code = apReadTag(p_look->p_opt, &p_look->tag);
  if ((res = lookStepEnd(p_look, REPORT_LOOK_READ_TAG, pre_time, err_code, "Fail : 0x%04X\n")) != LOOK_NEXT)
  {
    return res;
  }
  apReadShowTag(&p_look->tag);
  reportSetTag(p_look->tag.magic_number == TAG_MAGIC_NUMBER, p_look->tag.fw_addr, p_look->tag.fw_size,
               p_look->tag.fw_crc);
  printf("OK %d ms\n\n", p_look->step_ms);
  return LOOK_NEXT;
}

// Saves what was read to the --read file, whole or not at all. A stop
// request before the save leaves the file unwritten; one that comes while
// it is written leaves it saved whole, and the run says so.
static look_res_t lookSave(look_t *p_look, uint16_t crc)
{
  const char *p_path   = p_look->p_opt->p_read;
  uint32_t    pre_time = lookStepStart(REPORT_LOOK_SAVE);

  if (bspIsAborted())
  {
    reportStep(REPORT_LOOK_SAVE, REPORT_INTERRUPTED, OK, 0);
    p_look->stop_step = (int)REPORT_LOOK_SAVE;
    return LOOK_ABORT;
  }
  bool is_saved = apSaveFile(p_path, p_look->bytes.data(), p_look->bytes.size());
  int  err      = errno;

  reportSetSave(p_path, p_look->rd.addr, p_look->rd.length, crc, p_look->p_opt->has_read_raw, is_saved);
  if (!is_saved)
  {
    printf("file save  : Fail\n");
    fprintf(stderr, "--read %s: not written: %s\n", p_path, strerror(err));
    return lookStepFailed(p_look, REPORT_LOOK_SAVE, pre_time);
  }
  printf("file save  : OK, %s\n", p_path);
  p_look->is_saved = true;
  p_look->step_ms  = (int)(millis() - pre_time);
  reportStep(REPORT_LOOK_SAVE, REPORT_OK, OK, (uint32_t)p_look->step_ms);
  if (bspIsAborted())
  {
    p_look->stop_step = (int)REPORT_LOOK_SAVE;
    return LOOK_ABORT;
  }
  return LOOK_NEXT;
}

// --read: the image the tag names, checked against the tag's CRC-16, so
// that flashing the file reproduces the board.
static look_res_t lookReadImage(look_t *p_look)
{
  const firm_tag_t *p_tag = &p_look->tag;
  uint32_t          pre_time;
  uint16_t          crc;
  look_res_t        res;

  if ((res = lookReadTag(p_look)) != LOOK_NEXT)
  {
    return res;
  }
  if (!apReadTagValid(p_tag))
  {
    fprintf(stderr, "the board holds no valid tag at address 0 (magic 0x%08X, image of %u bytes at 0x%X): there is "
                    "no image to save (a board never flashed, or a download that stopped short); --read-raw START "
                    "LEN saves a range as it stands: %s is not written\n",
            (unsigned)p_tag->magic_number, (unsigned)p_tag->fw_size, (unsigned)p_tag->fw_addr, p_look->p_opt->p_read);
    reportStep(REPORT_LOOK_READ_TAG, REPORT_FAIL, OK, (uint32_t)p_look->step_ms);
    return LOOK_FAIL;
  }
  if (p_tag->fw_size > AP_READ_SIZE_MAX)
  {
    // The board states the size: it sizes no read beyond what an image may be.
    fprintf(stderr, "the board's tag names an image of %u bytes, more than the %u MiB an image of this tool may "
                    "have: the tag is not to be trusted, and nothing is read: %s is not written\n",
            (unsigned)p_tag->fw_size, (unsigned)(AP_READ_SIZE_MAX >> 20), p_look->p_opt->p_read);
    return lookStepFailed(p_look, REPORT_LOOK_READ, lookStepStart(REPORT_LOOK_READ));
  }
  if ((res = lookReadRange(p_look, REPORT_LOOK_READ, p_tag->fw_addr, p_tag->fw_size, "firm read  : ")) != LOOK_NEXT)
  {
    return res;
  }
  pre_time = lookStepStart(REPORT_LOOK_CHECK);
  crc      = apReadCrc(p_look->bytes.data(), p_tag->fw_size);
  if (crc != (uint16_t)(p_tag->fw_crc & 0xFFFF))
  {
    printf("read check : Fail, CRC-16 0x%04X, the tag says 0x%04X\n", (unsigned)crc, (unsigned)(p_tag->fw_crc & 0xFFFF));
    fprintf(stderr, "the %u bytes read from 0x%X to 0x%X do not match the tag's CRC-16: the board's flash may be "
                    "damaged, or an answer was lost or misplaced on %s: read again; if it repeats, the board does not "
                    "hold the image its tag names: %s is not written\n",
            (unsigned)p_tag->fw_size, (unsigned)p_tag->fw_addr, (unsigned)(p_tag->fw_addr + p_tag->fw_size - 1),
            apErrCarrier(), p_look->p_opt->p_read);
    return lookStepFailed(p_look, REPORT_LOOK_CHECK, pre_time);
  }
  printf("read check : OK, CRC-16 0x%04X as the tag says\n", (unsigned)crc);
  p_look->step_ms = (int)(millis() - pre_time);
  reportStep(REPORT_LOOK_CHECK, REPORT_OK, OK, (uint32_t)p_look->step_ms);
  return lookSave(p_look, crc);
}

// --read with --read-raw: the range as it stands, read twice, since no tag
// vouches for it: two reads that agree are taken.
static look_res_t lookReadRaw(look_t *p_look)
{
  const arg_option_t  *p_opt = p_look->p_opt;
  std::vector<uint8_t> first;
  uint32_t             pre_time;
  int64_t              first_diff;
  uint64_t             count;
  look_res_t           res;

  printf("\n## Read Raw \n##\n");
  printf("raw  start : 0x%X\n", (unsigned)p_opt->read_raw_start);
  printf("raw  len   : %u Bytes\n\n", (unsigned)p_opt->read_raw_len);
  if ((res = lookReadRange(p_look, REPORT_LOOK_READ, p_opt->read_raw_start, p_opt->read_raw_len, "firm read  : ")) !=
      LOOK_NEXT)
  {
    return res;
  }
  first.swap(p_look->bytes);
  pre_time = lookStepStart(REPORT_LOOK_CHECK);
  if ((res = lookReadRange(p_look, REPORT_LOOK_CHECK, p_opt->read_raw_start, p_opt->read_raw_len, "firm reread: ")) !=
      LOOK_NEXT)
  {
    return res;
  }
  count = apReadDiff(first.data(), p_look->bytes.data(), p_opt->read_raw_len, &first_diff);
  if (count > 0)
  {
    printf("read check : Fail \n");
    printf("           addr : 0x%04X\n", (unsigned)(p_opt->read_raw_start + (uint32_t)first_diff));
    fprintf(stderr, "two reads of the range differ in %llu byte%s, first at 0x%08X: answers were lost or misplaced "
                    "on %s, or the flash does not hold its bytes: read again: %s is not written\n",
            (unsigned long long)count, count == 1 ? "" : "s", (unsigned)(p_opt->read_raw_start + (uint32_t)first_diff),
            apErrCarrier(), p_opt->p_read);
    return lookStepFailed(p_look, REPORT_LOOK_CHECK, pre_time);
  }
  printf("read check : OK, both reads agree\n");
  return lookSave(p_look, apReadCrc(p_look->bytes.data(), p_opt->read_raw_len));
}

// --compare: loads the file as -f does and shows it; false (said why) when
// it is refused, before the link opens.
static bool lookLoadImage(look_t *p_look)
{
  const arg_option_t *p_opt   = p_look->p_opt;
  const char         *p_file  = p_opt->p_compare;
  image_t            *p_image = &p_look->image;

  if (!imageLoadFile(p_file, p_opt->is_force, IMAGE_RAW_READ, p_image))
  {
    if (!bspIsAborted())
    {
      fprintf(stderr, "%s: %s\n", p_file, p_image->why.c_str());
    }
    reportSetImageKind(imageKindName(p_image->kind), p_image->why.c_str());
    return false;
  }
  reportSetImageKind(imageKindName(p_image->kind), nullptr);
  reportSetFile(p_file, (int32_t)p_image->length);
  if (imageKindIsConverted(p_image->kind))
  {
    reportSetImageRange(p_image->addr, p_image->addr + p_image->length - 1);
    apWarn("%s: %s, 0x%08X to 0x%08X: compared as its flat image of %u bytes\n", p_file,
           imageKindTitle(p_image->kind), (unsigned)p_image->addr, (unsigned)(p_image->addr + p_image->length - 1),
           (unsigned)p_image->length);
  }
  else if (!p_image->has_version)
  {
    reportSetImageForced();
  }
  p_look->image_crc = apReadCrc(p_image->p_data, p_image->length);
  reportSetImageInfo(p_look->image_crc, nullptr, nullptr, 0);
  if (reportIsOn())
  {
    reportSetImageSha256(apImageSha256(p_file, p_image));
  }
  printf("\n## File Open \n##\n");
  printf("file_name  : %s \n", p_file);
  printf("file_len   : %u Bytes\n", (unsigned)p_image->length);
  printf("file_crc   : 0x%04X\n", (unsigned)p_look->image_crc);

  ap_image_id_t found = {(int32_t)p_image->length, p_look->image_crc, (int32_t)p_image->kind};
  if (p_opt->has_image_check && !apImageSame(found, p_opt->image_check))
  {
    fprintf(stderr, "%s: the image changed: it is %s (SIZE:CRC:KIND), not the %s measured before (--image-check): "
                    "nothing is read\n",
            p_file, apImageText(found).c_str(), apImageText(p_opt->image_check).c_str());
    return false;
  }
  return true;
}

// --compare: the board's bytes where a download puts the image, and its tag,
// against the file. Identical only when every byte and the tag agree.
static look_res_t lookCompare(look_t *p_look)
{
  const image_t    *p_image = &p_look->image;
  const firm_tag_t *p_tag   = &p_look->tag;
  int64_t           first_diff;
  uint64_t          count;
  bool              tag_match;
  look_res_t        res;

  if ((res = lookReadTag(p_look)) != LOOK_NEXT ||
      (res = lookReadRange(p_look, REPORT_LOOK_READ, BOOT_SIZE_TAG, p_image->length, "firm read  : ")) != LOOK_NEXT)
  {
    return res;
  }
  count     = apReadDiff(p_look->bytes.data(), p_image->p_data, p_image->length, &first_diff);
  tag_match = apReadTagValid(p_tag) && p_tag->fw_size == p_image->length &&
              (uint16_t)(p_tag->fw_crc & 0xFFFF) == p_look->image_crc;
  reportSetCompare(count == 0 && tag_match, count == 0 ? -1 : BOOT_SIZE_TAG + first_diff, count, tag_match);
  if (count == 0)
  {
    printf("compare    : identical\n");
  }
  else
  {
    uint32_t addr = BOOT_SIZE_TAG + (uint32_t)first_diff;
    printf("compare    : %llu byte%s differ, first at 0x%08X\n", (unsigned long long)count, count == 1 ? "" : "s",
           (unsigned)addr);
    // An answer carries no address: it is the answer that differs.
    fprintf(stderr, "the answer for 0x%08X held 0x%02X where %s holds 0x%02X\n", (unsigned)addr,
            p_look->bytes[first_diff], p_look->p_opt->p_compare, p_image->p_data[first_diff]);
  }
  printf("tag        : %s\n", tag_match ? "matches" : "does not match");
  if (!tag_match)
  {
    fprintf(stderr, "the board's tag %s, not %s's (%u bytes, CRC-16 0x%04X)\n",
            apReadTagValid(p_tag) ? "names another image" : "is not valid: it would start no firmware",
            p_look->p_opt->p_compare, (unsigned)p_image->length, (unsigned)p_look->image_crc);
  }
  return count == 0 && tag_match ? LOOK_NEXT : LOOK_FAIL;
}

// Says where an interrupt stopped the job (standard error).
static void lookTellStop(const look_t *p_look)
{
  const char *p_how = apErrStopName(bspAbortSignal());
  std::string step;

  if (p_look->stop_step < 0)
  {
    fprintf(stderr, "interrupted by %s before the board was reached\n", p_how);
    return;
  }
  step = reportStepName(REPORT_JOB_READ, (uint32_t)p_look->stop_step);
  for (char &ch : step)
  {
    ch = ch == '_' ? ' ' : ch;
  }
  if (p_look->rd.length > 0 && (p_look->stop_step == REPORT_LOOK_READ || p_look->stop_step == REPORT_LOOK_CHECK))
  {
    fprintf(stderr, "interrupted by %s in the %s, at %d%%\n", p_how, step.c_str(),
            (int)((uint64_t)p_look->rd.done * 100 / p_look->rd.length));
  }
  else
  {
    fprintf(stderr, "interrupted by %s in the %s\n", p_how, step.c_str());
  }
  if (p_look->p_opt->p_read != nullptr)
  {
    fprintf(stderr, p_look->is_saved ? "%s is saved whole\n" : "%s is not written\n", p_look->p_opt->p_read);
  }
}

// A step of the control module as a look takes it.
static look_res_t lookControl(look_t *p_look, ctl_res_t res, report_look_step_t step)
{
  if (res == CTL_ABORT)
  {
    p_look->stop_step = (int)step;
    return LOOK_ABORT;
  }
  return res == CTL_OK ? LOOK_NEXT : LOOK_FAIL;
}

// --reset: before read info, the board pulsed into its bootloader.
static look_res_t lookReset(look_t *p_look)
{
  if (p_look->p_opt->control.reset.line == AP_LINE_NONE)
  {
    return LOOK_NEXT;
  }
  return lookControl(p_look, apControlReset(p_look->p_opt, false, REPORT_LOOK_RESET, p_look->is_quiet),
                     REPORT_LOOK_RESET);
}

// --compare --jump, on a board found identical: starts the firmware it
// holds (the file's), and with --confirm-boot sees it run.
static look_res_t lookStart(look_t *p_look)
{
  const arg_option_t *p_opt = p_look->p_opt;
  firm_ver_t          ver   = {};
  look_res_t          res;

  printf("\n");
  if (p_look->info.mode != 0)
  {
    printf("firm jump  : not sent: the board runs its firmware\n");
    return LOOK_NEXT;
  }
  if (p_opt->control.is_dry_run)
  {
    apControlDryLine(0, 0, true);
    return LOOK_NEXT;
  }
  if (p_look->image.length >= FIRM_VER_OFFSET + sizeof(ver))
  {
    memcpy(&ver, p_look->image.p_data + FIRM_VER_OFFSET, sizeof(ver));
  }
  if (p_opt->control.confirm_boot_s != 0 && ver.magic_number != VERSION_MAGIC_NUMBER)
  {
    fprintf(stderr, "%s: --confirm-boot: the file has no version record, so the firmware the board starts "
                    "cannot be told to be this one: the jump is not sent\n",
            p_opt->p_compare);
    return LOOK_FAIL;
  }
  if ((res = lookControl(p_look, apControlStart(REPORT_LOOK_JUMP), REPORT_LOOK_JUMP)) != LOOK_NEXT ||
      p_opt->control.confirm_boot_s == 0)
  {
    return res;
  }
  printf("\n[ Wait, Reset Booting.. ]\n");
  return lookControl(p_look, apControlBootCheck(p_opt, &ver, REPORT_LOOK_BOOT_CHECK), REPORT_LOOK_BOOT_CHECK);
}

// The job's own steps after read info.
static look_res_t lookRunJob(look_t *p_look)
{
  if (p_look->p_opt->is_info)
  {
    return lookInfo(p_look);
  }
  if (p_look->p_opt->p_compare != nullptr)
  {
    look_res_t res = lookCompare(p_look);
    return res == LOOK_NEXT && p_look->p_opt->control.is_jump ? lookStart(p_look) : res;
  }
  return p_look->p_opt->has_read_raw ? lookReadRaw(p_look) : lookReadImage(p_look);
}

// What must hold before the link opens: a port, the file to save to or the
// image to compare with. False, said why, when the job cannot start.
static bool lookPrepare(look_t *p_look)
{
  const arg_option_t *p_opt = p_look->p_opt;

  if ((p_opt->arg_bits & ARG_OPTION_PORT) == 0)
  {
    lookSay(p_look, "-p port empty\n");
    return false;
  }
  if (p_opt->p_read != nullptr)
  {
    reportSetSave(p_opt->p_read, 0, 0, 0, p_opt->has_read_raw, false);
    return apSaveCheck("--read", p_opt->p_read);
  }
  return p_opt->p_compare == nullptr || lookLoadImage(p_look);
}

static bool lookRun(look_t *p_look)
{
  look_res_t  res;
  std::string title = p_look->p_job;

  title[0] = (char)(title[0] - 'a' + 'A');
  lookShow(p_look, "\n");
  if (!p_look->is_quiet)
  {
    printf("[ %s Begin.. ]\n", title.c_str());
  }
  reportSetControl(&p_look->p_opt->control);
  if (!lookPrepare(p_look) || bspIsAborted())
  {
    return false;
  }
  if (!apLinkOpen(p_look->p_opt))
  {
    lookSay(p_look, "bootInit() Fail\n");
    return false;
  }
  res = lookReset(p_look);
  if (res == LOOK_NEXT)
  {
    res = lookReadInfo(p_look);
  }
  if (res == LOOK_NEXT)
  {
    res = lookRunJob(p_look);
  }
  apLinkNotePeer();
  if (res == LOOK_ABORT)
  {
    lookTellStop(p_look);
    return false;
  }
  if (!p_look->is_quiet)
  {
    printf("\n[ %s End.. ]", title.c_str());
  }
  return res == LOOK_NEXT;
}

static bool apLookMode(const arg_option_t *p_opt, const char *p_job)
{
  look_t look = {};
  bool   ok;

  look.p_opt     = p_opt;
  look.p_job     = p_job;
  look.is_quiet  = look.p_opt->is_info;
  look.stop_step = -1;
  ok             = lookRun(&look);
  imageFree(&look.image);
  return ok;
}

bool apLookInfo(const arg_option_t *p_opt)
{
  return apLookMode(p_opt, "info");
}

bool apLookRead(const arg_option_t *p_opt)
{
  return apLookMode(p_opt, "read");
}

bool apLookCompare(const arg_option_t *p_opt)
{
  return apLookMode(p_opt, "compare");
}
