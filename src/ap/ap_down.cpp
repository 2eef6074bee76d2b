#include "ap_down.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "ap_control.h"
#include "ap_err.h"
#include "ap_event.h"
#include "ap_file.h"
#include "ap_file_port.h"
#include "ap_image_check.h"
#include "ap_link.h"
#include "ap_progress.h"
#include "ap_read.h"
#include "ap_report.h"
#include "boot.h"
#include "cmd_udp.h"
#include "image_load.h"
#include "trace.h"
#include "util.h"

#define DOWN_CMD_TIMEOUT_MS      2000
#define DOWN_ERASE_TIMEOUT_MS    5000
#define DOWN_UPDATE_TIMEOUT_MS   5000
#define DOWN_END_TIMEOUT_MS      1000
#define DOWN_END_FAIL_TIMEOUT_MS 500
#define DOWN_REBOOT_WAIT_MS      3500

// Once the erase was asked for, the old firmware may be gone.
#define DOWN_MSG_AREA_INCOMPLETE \
  "the firmware area is now incomplete: the board needs a new download before it can start a firmware"

#define DOWN_TEXT_MAX  32  // version and name fields of firm_ver_t
#define DOWN_SHOWN_MAX UTIL_ESC_SIZE(DOWN_TEXT_MAX)

typedef enum
{
  DOWN_NEXT,   // step done, go on
  DOWN_DONE,   // the update was accepted
  DOWN_SAME,   // --skip-same: the board holds the image, nothing was written
  DOWN_DRY,    // --dry-run: the run would have started, nothing was written
  DOWN_FAIL,   // a step failed: closing sequence, then exit
  DOWN_ABORT,  // interrupted: leave at once
} down_res_t;

typedef struct
{
  const arg_option_t *p_opt;
  int32_t             file_len;
  FILE               *fp;     // a raw image, read as it is written
  image_t             image;  // a converted image lives here as its flat image
  firm_tag_t          firm_tag;
  boot_begin_t        boot_begin;
  int                 step_ms;          // time of the step that ended last
  bool                is_erase_sent;    // from here on the board's old firmware may be gone
  bool                is_verified;      // the board checked the new image whole
  bool                is_updated;       // "firm update: OK"
  bool                is_out_of_step;   // answers came that no request was waiting for
  int                 stop_step;        // the step an interrupt ended, -1 for none
  int                 write_pct;        // the write's last progress figure
  uint32_t            mode;             // read info's answer: 0 in the bootloader
  firm_ver_t          firm_ver;         // the image's version record, as read
  bool                is_boot_failed;   // --confirm-boot did not see the image's firmware run (said why)
  bool                is_after_failed;  // --after-reset could not pulse its line (said why)
} down_t;

// A step begins (its begin event): the time its elapsed time counts from.
static uint32_t downStepStart(report_down_step_t step)
{
  reportStepBegin(step);
  return millis();
}

static int downElapsed(uint32_t pre_time)
{
  return (int)(millis() - pre_time);
}

// Prints a text field of a version record after its label, and keeps the
// text as shown for the run report. The device and the image fill these
// fields: they are shown, never obeyed (escaped), and at most the field's
// width is read.
static void downShowText(char *p_shown, const char *p_label, const char *p_field)
{
  utilEscapeText(p_shown, DOWN_SHOWN_MAX, p_field, DOWN_TEXT_MAX);
  printf("%s%s\n", p_label, p_shown);
}

// A step's own failure line(s); the end of the session prints none, nor
// does the read-back (its read prints its own).
static void downPrintFail(report_down_step_t step, uint16_t err_code, uint32_t addr)
{
  switch (step)
  {
    case REPORT_DOWN_READ_INFO:
      printf("Fail : 0x%04X\n", err_code);
      break;
    case REPORT_DOWN_BEGIN:
      printf("bootCmdFirmBegin() : fail 0x%04X\n", err_code);
      break;
    case REPORT_DOWN_READ_VERSION:
      printf("bootCmdReadVersion() : fail 0x%04X\n", err_code);
      break;
    case REPORT_DOWN_ERASE:
      printf("Fail, 0x%04X\n", err_code);
      break;
    case REPORT_DOWN_WRITE:
      printf("firm write Fail \n");
      printf("           err  : 0x%04X\n", err_code);
      printf("           addr : 0x%04X\n", (unsigned)addr);
      break;
    case REPORT_DOWN_TAG_WRITE:
      printf("tag  write : Fail, %d\n", err_code);
      break;
    case REPORT_DOWN_VERIFY:
      printf("tag  verify: Fail\n");
      printf("      err  : 0x%04X\n", err_code);
      break;
    case REPORT_DOWN_UPDATE:
      printf("firm update: Fail\n");
      printf("      err  : 0x%04X\n", err_code);
      break;
    case REPORT_DOWN_READ_TAG:
      printf("Fail : 0x%04X\n", err_code);
      break;
    case REPORT_DOWN_JUMP:
      printf("firm jump  : Fail\n");
      printf("      err  : 0x%04X\n", err_code);
      break;
    default:
      break;
  }
}

// The tail every step shares: its time (left in step_ms for the step's own
// success line), the interrupt check, its failure line, and its outcome for
// the run report. addr is the block's address for a write, else unused.
static down_res_t downStepEnd(down_t *p_down, report_down_step_t step, uint32_t pre_time, uint16_t err_code,
                              uint32_t addr = 0)
{
  p_down->step_ms = downElapsed(pre_time);
  if (bspIsAborted())
  {
    // No failure line: the code is the cut wait's, not the device's.
    reportStep(step, REPORT_INTERRUPTED, OK, (uint32_t)p_down->step_ms);
    p_down->stop_step = (int)step;
    return DOWN_ABORT;
  }
  if (err_code != OK)
  {
    // Out of step, the transcript has no line: the step was never sent, or
    // its answer may be another request's.
    if (err_code == ERR_CMD_OUT_OF_STEP)
    {
      p_down->is_out_of_step = true;
    }
    else
    {
      downPrintFail(step, err_code, addr);
    }
    // The end of the session printed nothing: its code would explain nothing.
    if (step != REPORT_DOWN_END)
    {
      apErrTell(err_code);
    }
    reportStep(step, REPORT_FAIL, err_code, (uint32_t)p_down->step_ms);
    return DOWN_FAIL;
  }
  reportStep(step, REPORT_OK, OK, (uint32_t)p_down->step_ms);
  return DOWN_NEXT;
}

static bool downCheckOptions(const arg_option_t *p_opt)
{
  const uint32_t arg_check = ARG_OPTION_PORT | ARG_OPTION_FILE;

  if ((p_opt->arg_bits & arg_check) == arg_check)
  {
    return true;
  }
  if ((p_opt->arg_bits & ARG_OPTION_PORT) == 0)
  {
    printf("-p port empty\n");
  }
  if ((p_opt->arg_bits & ARG_OPTION_FILE) == 0)
  {
    printf("-f file empty\n");
  }
  return false;
}

// Decides what the file is before anything is shown of it: a build's
// output file is converted, and from here on its flat image stands for it
// as the equivalent raw image would.
static bool downLoadImage(down_t *p_down)
{
  const char *file_str = p_down->p_opt->file_str;
  image_t    *p_image  = &p_down->image;

  // A read-back and --skip-same compare with what is sent: a raw image is
  // held in memory and written from there, so a file changed meanwhile
  // cannot mislead them.
  bool is_held = p_down->p_opt->is_read_back || p_down->p_opt->is_skip_same;
  if (!imageLoadFile(file_str, p_down->p_opt->is_force, is_held ? IMAGE_RAW_READ : IMAGE_RAW_IN_FILE, p_image))
  {
    // An interrupt in a long conversion refuses nothing.
    bool is_refused = !bspIsAborted();
    if (is_refused)
    {
      fprintf(stderr, "%s: %s\n", file_str, p_image->why.c_str());
    }
    reportSetImageKind(imageKindName(p_image->kind), is_refused ? p_image->why.c_str() : nullptr);
    return false;
  }
  reportSetImageKind(imageKindName(p_image->kind), nullptr);
  if (p_image->p_data != nullptr)
  {
    // The bytes held are the image, whatever the file measured a moment
    // before: nothing past them is ever read.
    p_down->file_len = (int32_t)p_image->length;
    reportSetFile(file_str, p_down->file_len);
  }
  if (imageKindIsConverted(p_image->kind))
  {
    reportSetImageRange(p_image->addr, p_image->addr + p_image->length - 1);
    apWarn("%s: %s, 0x%08X to 0x%08X: flashed as its flat image of %u bytes\n", file_str,
           imageKindTitle(p_image->kind), (unsigned)p_image->addr,
           (unsigned)(p_image->addr + p_image->length - 1), (unsigned)p_image->length);
  }
  else if (!p_image->has_version)
  {
    reportSetImageForced();
    apWarn("%s: no version record at offset %d: flashed as it stands (--force)\n", file_str,
           FIRM_VER_OFFSET);
  }
  return true;
}

// The image must be the one --image-check names (the one a --boards run
// measured for all its boards): another one sends nothing.
static bool downCheckImage(const arg_option_t *p_opt, int32_t size, uint16_t crc, image_kind_t kind)
{
  ap_image_id_t found = {size, crc, (int32_t)kind};

  if (!p_opt->has_image_check || apImageSame(found, p_opt->image_check))
  {
    return true;
  }
  fprintf(stderr, "%s: the image changed: it is %ld bytes with CRC-16 0x%04X from a %s file, not the %s (SIZE:CRC:KIND) "
                  "measured before (--image-check): nothing is sent\n",
          p_opt->file_str, (long)size, (unsigned)crc, imageKindName(kind), apImageText(p_opt->image_check).c_str());
  return false;
}

// Measures the image and reads its records; prints the image report.
static bool downInspect(down_t *p_down)
{
  const char    *file_str = p_down->p_opt->file_str;
  const uint8_t *p_flat;
  firm_ver_t     firm_ver;
  uint32_t       file_crc;
  char           version[DOWN_SHOWN_MAX];
  char           name[DOWN_SHOWN_MAX];

  p_down->file_len = getFileSize(file_str);
  reportSetFile(file_str, p_down->file_len);
  if (p_down->file_len < 0 || (p_down->file_len > 0 && !downLoadImage(p_down)))
  {
    return false;
  }
  p_flat = p_down->image.p_data;
  printf("## File Open \n##\n");
  printf("file_name  : %s \n", file_str);
  printf("file_len   : %d Bytes\n", (int)p_down->file_len);
  if (p_down->file_len == 0)
  {
    printf("File not available\n");
    fprintf(stderr, "%s: %s\n", file_str, imageKindRefusal(IMAGE_KIND_EMPTY));
    reportSetImageKind(imageKindName(IMAGE_KIND_EMPTY), imageKindRefusal(IMAGE_KIND_EMPTY));
    return false;
  }

  file_crc = apImageCrc(file_str, &p_down->image);
  if (bspIsAborted())
  {
    return false;  // interrupted in the CRC pass: nothing more is shown
  }
  // The tag's own check value is not computed; it goes out as 0, never as
  // stray stack bytes.
  memset(&p_down->firm_tag, 0, sizeof(firm_tag_t));
  p_down->firm_tag.magic_number = TAG_MAGIC_NUMBER;
  p_down->firm_tag.fw_addr      = BOOT_SIZE_TAG;
  p_down->firm_tag.fw_size      = (uint32_t)p_down->file_len;
  p_down->firm_tag.fw_crc       = file_crc;
  printf("file_crc   : 0x%04X\n", (unsigned)file_crc);

  if (p_flat != nullptr && imageKindIsConverted(p_down->image.kind))
  {
    // A converted image holds its whole record: it was checked.
    memcpy(&firm_ver, p_flat + FIRM_VER_OFFSET, sizeof(firm_ver));
  }
  else if (getFileVersion(file_str, &firm_ver) < 0)
  {
    return false;
  }
  if (firm_ver.magic_number != VERSION_MAGIC_NUMBER)
  {
    firm_ver.version_str[0] = 0;
    firm_ver.name_str[0]    = 0;
  }
  p_down->firm_ver = firm_ver;
  downShowText(version, "firm ver   : ", firm_ver.version_str);
  downShowText(name, "firm name  : ", firm_ver.name_str);
  printf("firm addr  : 0x%X\n", (unsigned)firm_ver.firm_addr);
  reportSetImageInfo((uint16_t)file_crc, version, name, firm_ver.firm_addr);
  if (reportIsOn())
  {
    reportSetImageSha256(apImageSha256(file_str, &p_down->image));
  }
  if (!downCheckImage(p_down->p_opt, p_down->file_len, (uint16_t)file_crc, p_down->image.kind))
  {
    return false;
  }
  // The started firmware is told by its version: an image without one
  // could not be told from any other.
  if (p_down->p_opt->control.confirm_boot_s != 0 && firm_ver.magic_number != VERSION_MAGIC_NUMBER)
  {
    fprintf(stderr, "%s: --confirm-boot: the image has no version record, so the firmware the board starts "
                    "cannot be told to be this one: nothing is sent\n",
            file_str);
    return false;
  }

  memset(&p_down->boot_begin, 0, sizeof(boot_begin_t));
  // The first 64 bytes of the name, NUL-padded; a longer name is cut.
  memcpy(p_down->boot_begin.fw_name, file_str,
         strnlen(file_str, sizeof(p_down->boot_begin.fw_name)));
  p_down->boot_begin.fw_size = (uint32_t)p_down->file_len;
  return true;
}

static down_res_t downReadInfo(down_t *p_down)
{
  boot_info_t boot_info;
  uint16_t    err_code;
  uint32_t    pre_time;
  down_res_t  res;

  printf("\n## Read Info \n##\n");
  pre_time = downStepStart(REPORT_DOWN_READ_INFO);
  err_code = apLinkReadInfo(&boot_info, DOWN_CMD_TIMEOUT_MS);
  if ((res = downStepEnd(p_down, REPORT_DOWN_READ_INFO, pre_time, err_code)) != DOWN_NEXT)
  {
    return res;
  }

  p_down->mode = boot_info.mode;
  printf(boot_info.mode == 0 ? "bootloader mode\n" : "firmware mode\n");
  reportSetDeviceMode(boot_info.mode == 0 ? "bootloader" : "firmware");
  // Shows which device answered the broadcast.
  apLinkCtl(CMD_UDP_CTL_SHOW_IP, nullptr, 0);
  return DOWN_NEXT;
}

static down_res_t downBegin(down_t *p_down)
{
  uint32_t   pre_time;
  uint16_t   err_code;
  down_res_t res;

  printf("\n## Begin \n##\n");
  pre_time = downStepStart(REPORT_DOWN_BEGIN);
  err_code = bootCmdFirmBegin(&p_down->boot_begin, DOWN_CMD_TIMEOUT_MS);
  if ((res = downStepEnd(p_down, REPORT_DOWN_BEGIN, pre_time, err_code)) == DOWN_NEXT)
  {
    printf("OK %d ms\n\n", p_down->step_ms);
  }
  return res;
}

static down_res_t downReadVersion(down_t *p_down)
{
  boot_version_t boot_ver;
  uint32_t       pre_time;
  uint16_t       err_code;
  down_res_t     res;
  char           text[4][DOWN_SHOWN_MAX];

  printf("## Read Version \n##\n");
  pre_time = downStepStart(REPORT_DOWN_READ_VERSION);
  err_code = bootCmdReadVersion(&boot_ver, DOWN_CMD_TIMEOUT_MS);
  if ((res = downStepEnd(p_down, REPORT_DOWN_READ_VERSION, pre_time, err_code)) != DOWN_NEXT)
  {
    return res;
  }
  downShowText(text[0], "boot   name: ", boot_ver.boot.name_str);
  downShowText(text[1], "firm   name: ", boot_ver.firm.name_str);
  downShowText(text[2], "boot   ver : ", boot_ver.boot.version_str);
  downShowText(text[3], "firm   ver : ", boot_ver.firm.version_str);
  reportSetDeviceVersion(text[0], text[2], text[1], text[3]);
  printf("OK %d ms\n\n", p_down->step_ms);
  return DOWN_NEXT;
}

static down_res_t downErase(down_t *p_down)
{
  uint32_t   pre_time;
  uint16_t   err_code;
  down_res_t res;

  printf("firm erase : ");
  p_down->is_erase_sent = true;
  pre_time              = downStepStart(REPORT_DOWN_ERASE);
  // The tag block and the whole image.
  err_code = bootCmdFirmErase(0, BOOT_SIZE_TAG + (uint32_t)p_down->file_len, DOWN_ERASE_TIMEOUT_MS);
  if ((res = downStepEnd(p_down, REPORT_DOWN_ERASE, pre_time, err_code)) == DOWN_NEXT)
  {
    printf("OK, %d ms\n", p_down->step_ms);
  }
  return res;
}

// The next bytes of the image: from its file as it is written, or from the
// flat image a converted file became.
static uint32_t downReadBlock(down_t *p_down, uint32_t offset, uint8_t *p_buf, uint32_t length)
{
  if (p_down->image.p_data != nullptr)
  {
    memcpy(p_buf, p_down->image.p_data + offset, length);
    return length;
  }
  return (uint32_t)fread(p_buf, 1, length, p_down->fp);
}

// A board may take smaller write requests than the contract's 1024 bytes
// (a small receive buffer, a slow flash page): when the first block of
// more than the size every board takes was refused or not answered, the
// board is named with what to try.
static void downTellBlockRefused(const down_t *p_down, uint32_t len)
{
  if (len <= BLOCK_SIZE_SAFE)
  {
    return;
  }
  fprintf(stderr, "%s took no block of %u bytes, the first one sent: a board that takes smaller blocks needs a "
                  "smaller --block-size (%d is the serial link's default)\n",
          p_down->p_opt->port_str, (unsigned)len, BLOCK_SIZE_SAFE);
}

// Writes the image block by block after the tag block. DOWN_NEXT means every
// byte was written; DOWN_FAIL a refused block or an image that came up short.
static down_res_t downWriteImage(down_t *p_down)
{
  uint32_t             tx_block_size = p_down->p_opt->tx_block_len;
  std::vector<uint8_t> tx_buf(tx_block_size);
  uint32_t             file_len = (uint32_t)p_down->file_len;
  uint32_t             tx_len   = 0;
  uint32_t             pre_time = downStepStart(REPORT_DOWN_WRITE);
  uint64_t             start_ns = bspRunNanos();
  down_res_t           res      = DOWN_NEXT;
  uint16_t             sent_crc = 0;  // of the bytes read for sending
  ap_progress_t        prog;

  reportSetBlockSize(tx_block_size);
  apProgressBegin(&prog, "write", 0, file_len);
  while (tx_len < file_len && res == DOWN_NEXT)
  {
    // Never more than the measured length: bytes past it would land outside
    // the erased range.
    uint32_t to_read     = file_len - tx_len < tx_block_size ? file_len - tx_len : tx_block_size;
    uint32_t len_to_send = downReadBlock(p_down, tx_len, tx_buf.data(), to_read);
    uint32_t addr        = BOOT_SIZE_TAG + tx_len;
    uint16_t err_code;

    if (len_to_send == 0)
    {
      apProgressEnd(&prog);
      // The file shrank since it was measured: the device would keep a hole.
      fprintf(stderr, "%s: %u bytes measured, only %u could be read: the image changed during the download\n",
              p_down->p_opt->file_str, (unsigned)file_len, (unsigned)tx_len);
      p_down->step_ms = downElapsed(pre_time);
      reportStep(REPORT_DOWN_WRITE, REPORT_FAIL, OK, (uint32_t)p_down->step_ms);
      res = DOWN_FAIL;
      break;
    }
    for (uint32_t i = 0; i < len_to_send; i++)
    {
      utilUpdateCrc(&sent_crc, tx_buf[i]);
    }
    err_code = bootCmdFirmWrite(addr, tx_buf.data(), len_to_send, DOWN_CMD_TIMEOUT_MS);
    if (err_code != OK || bspIsAborted())
    {
      apProgressEnd(&prog);
      res = downStepEnd(p_down, REPORT_DOWN_WRITE, pre_time, err_code, addr);
      if (res == DOWN_FAIL && tx_len == 0)
      {
        downTellBlockRefused(p_down, len_to_send);
      }
      break;
    }

    tx_len += len_to_send;
    // 64-bit product: images reach 2 GiB.
    p_down->write_pct = (int)((uint64_t)tx_len * 100 / file_len);
    apProgressShow(&prog, tx_len, "firm write : %d%%\r", p_down->write_pct);
  }
  apProgressEnd(&prog);
  if (res == DOWN_NEXT && sent_crc != (uint16_t)p_down->firm_tag.fw_crc && !bspIsAborted())
  {
    // A raw image is read from its file as it is sent: one rewritten
    // meanwhile (of the same length) gave other bytes than were measured,
    // and the tag's CRC-16 would not name what the board received.
    fprintf(stderr, "the image file changed while it was being sent: %s: the %u bytes sent have CRC-16 0x%04X, not "
                    "the 0x%04X measured before: the board was not asked to verify or update: flash again once the "
                    "file is written whole\n",
            p_down->p_opt->file_str, (unsigned)tx_len, (unsigned)sent_crc, (unsigned)p_down->firm_tag.fw_crc);
    p_down->step_ms = downElapsed(pre_time);
    reportStep(REPORT_DOWN_WRITE, REPORT_FAIL, OK, (uint32_t)p_down->step_ms);
    res = DOWN_FAIL;
  }
  if (res == DOWN_NEXT && (res = downStepEnd(p_down, REPORT_DOWN_WRITE, pre_time, OK)) == DOWN_NEXT)
  {
    printf("firm write : OK, %d ms\n", p_down->step_ms);
  }
  reportSetWrite(tx_len, (uint32_t)p_down->step_ms, (bspRunNanos() - start_ns) / 1000U);
  return res;
}

static down_res_t downWriteTag(down_t *p_down)
{
  uint32_t   pre_time = downStepStart(REPORT_DOWN_TAG_WRITE);
  uint16_t   err_code;
  down_res_t res;

  err_code = bootCmdFirmWrite(0, (uint8_t *)&p_down->firm_tag, sizeof(firm_tag_t), DOWN_CMD_TIMEOUT_MS);
  if ((res = downStepEnd(p_down, REPORT_DOWN_TAG_WRITE, pre_time, err_code)) == DOWN_NEXT)
  {
    printf("tag  write : OK\n");
  }
  return res;
}

// Before verify and before update: the link must be shown in step, or
// their answers could be another request's (on a device that does not echo,
// read info is asked once more for it). The check is no step of its own:
// its outcome is the guarded step's.
static down_res_t downSync(down_t *p_down, report_down_step_t step)
{
  uint32_t pre_time = downStepStart(step);
  uint16_t err_code;

  err_code = bootCmdSync(DOWN_CMD_TIMEOUT_MS);
  if (err_code == OK && !bspIsAborted())
  {
    return DOWN_NEXT;  // the step records itself
  }
  if (err_code == ERR_CMD_OUT_OF_STEP || bspIsAborted())
  {
    return downStepEnd(p_down, step, pre_time, err_code);
  }
  // No transcript line: the step itself was never sent.
  const char *p_step = step == REPORT_DOWN_VERIFY ? "verify" : (step == REPORT_DOWN_JUMP ? "jump" : "update");
  fprintf(stderr, "read info before %s was not answered: %s was not sent\n", p_step, p_step);
  apErrTell(err_code);
  p_down->step_ms = downElapsed(pre_time);
  reportStep(step, REPORT_FAIL, err_code, (uint32_t)p_down->step_ms);
  return DOWN_FAIL;
}

// A step's own code, unless its answer could have been another request's.
static uint16_t downInStep(uint16_t err_code)
{
  return err_code == OK && !bootIsInStep() ? ERR_CMD_OUT_OF_STEP : err_code;
}

static down_res_t downVerify(down_t *p_down)
{
  uint32_t   pre_time = downStepStart(REPORT_DOWN_VERIFY);
  uint16_t   err_code = downInStep(bootCmdFirmVerify(DOWN_CMD_TIMEOUT_MS));
  down_res_t res;

  if ((res = downStepEnd(p_down, REPORT_DOWN_VERIFY, pre_time, err_code)) == DOWN_NEXT)
  {
    printf("tag  verify: OK, %dms\n", p_down->step_ms);
    p_down->is_verified = true;
    reportSetArea(REPORT_AREA_COMPLETE);
  }
  return res;
}

static down_res_t downUpdate(down_t *p_down)
{
  uint32_t   pre_time = downStepStart(REPORT_DOWN_UPDATE);
  uint16_t   err_code = downInStep(bootCmdFirmUpdate(DOWN_UPDATE_TIMEOUT_MS));
  down_res_t res;

  if ((res = downStepEnd(p_down, REPORT_DOWN_UPDATE, pre_time, err_code)) != DOWN_NEXT)
  {
    return res;
  }
  printf("firm update: OK, %dms\n", p_down->step_ms);
  p_down->is_updated = true;
  return DOWN_DONE;
}

// --skip-same, once the tag names this image: the board's bytes where a
// download puts the image, read and compared with it, since a CRC-16 is no
// proof (one same-size build in 65,536 shares it). DOWN_SAME when every
// byte is the image's; DOWN_NEXT (said why) leads on to the download.
static down_res_t downSameBytes(down_t *p_down, uint32_t *p_ms)
{
  std::vector<uint8_t> board;
  ap_read_t            rd       = {};
  uint32_t             pre_time = downStepStart(REPORT_DOWN_READ_SAME);
  int64_t              first;
  uint64_t             count;
  ap_read_res_t        read_res;

  rd.addr    = BOOT_SIZE_TAG;
  rd.length  = (uint32_t)p_down->file_len;
  rd.p_grow  = &board;
  rd.p_label = "firm read  : ";
  read_res   = apReadRange(p_down->p_opt, &rd);
  *p_ms      = rd.ms;
  if (read_res != AP_READ_OK || bspIsAborted())
  {
    down_res_t res = downStepEnd(p_down, REPORT_DOWN_READ_SAME, pre_time, rd.err_code);
    // Out of step, nothing the board answered can be trusted: no download either.
    if (res == DOWN_ABORT || rd.err_code == ERR_CMD_OUT_OF_STEP)
    {
      return res;
    }
    printf("firm same  : no: the board's image could not be read\n");
    return DOWN_NEXT;
  }
  count = apReadDiff(board.data(), p_down->image.p_data, rd.length, &first);
  if (count > 0)
  {
    printf("firm same  : no: the bytes read differ from the image in %llu byte%s, first at 0x%08X\n",
           (unsigned long long)count, count == 1 ? "" : "s", (unsigned)(BOOT_SIZE_TAG + (uint32_t)first));
    p_down->step_ms = downElapsed(pre_time);
    reportStep(REPORT_DOWN_READ_SAME, REPORT_FAIL, OK, (uint32_t)p_down->step_ms);
    return DOWN_NEXT;
  }
  downStepEnd(p_down, REPORT_DOWN_READ_SAME, pre_time, OK);
  return DOWN_SAME;
}

// --skip-same, after read info: a board whose tag names this image (its
// size and CRC-16), whose bytes read back are the image's and whose own
// verify answers OK holds it already, and nothing is erased or written.
// Any other answer, a failed read included, leads on to the whole
// download. A board found in its bootloader is told to start the firmware,
// as the update would have done.
static down_res_t downSkipSame(down_t *p_down)
{
  uint32_t   read_ms = 0;
  down_res_t same_res;
  firm_tag_t tag;
  uint32_t   pre_time = downStepStart(REPORT_DOWN_READ_TAG);
  uint16_t   err_code;

  printf("\n## Read Tag \n##\n");
  err_code = apReadTag(p_down->p_opt, &tag);
  if (err_code != OK || bspIsAborted())
  {
    down_res_t res = downStepEnd(p_down, REPORT_DOWN_READ_TAG, pre_time, err_code);
    if (res == DOWN_ABORT || err_code == ERR_CMD_OUT_OF_STEP)
    {
      return res;
    }
    printf("firm same  : no: the tag could not be read\n");
    return DOWN_NEXT;
  }
  downStepEnd(p_down, REPORT_DOWN_READ_TAG, pre_time, OK);
  apReadShowTag(&tag);
  reportSetTag(tag.magic_number == TAG_MAGIC_NUMBER, tag.fw_addr, tag.fw_size, tag.fw_crc);
  printf("OK %d ms\n\n", p_down->step_ms);
  if (!apReadTagValid(&tag) || tag.fw_size != p_down->firm_tag.fw_size ||
      (tag.fw_crc & 0xFFFF) != p_down->firm_tag.fw_crc)
  {
    printf("firm same  : no: the board holds %s\n", apReadTagValid(&tag) ? "another image" : "no image");
    return DOWN_NEXT;
  }
  if ((same_res = downSameBytes(p_down, &read_ms)) != DOWN_SAME)
  {
    return same_res;
  }

  // Out of step, a verify's OK could be another request's: the run ends
  // here, before anything is erased.
  down_res_t res = downSync(p_down, REPORT_DOWN_VERIFY);
  if (res != DOWN_NEXT)
  {
    return res;
  }
  pre_time = downStepStart(REPORT_DOWN_VERIFY);
  err_code = downInStep(bootCmdFirmVerify(DOWN_CMD_TIMEOUT_MS));
  // A board already running its firmware is asked nothing more, nor is
  // one in a dry run: this is the run's last answer.
  err_code = err_code == OK && (p_down->mode != 0 || p_down->p_opt->control.is_dry_run) ? bootSettle() : err_code;
  res      = downStepEnd(p_down, REPORT_DOWN_VERIFY, pre_time, err_code);
  // Out of step, nothing the board answered can be trusted: no download either.
  if (res == DOWN_ABORT || err_code == ERR_CMD_OUT_OF_STEP)
  {
    return res;
  }
  if (err_code != OK)
  {
    printf("firm same  : no: the board's verify refused its image\n");
    return DOWN_NEXT;
  }
  printf("tag  verify: OK, %dms\n", p_down->step_ms);
  printf("firm same  : the board holds this image byte for byte: nothing erased or written, read in %d ms\n",
         (int)read_ms);
  reportSetSameImage(true);
  if (p_down->p_opt->control.is_dry_run)
  {
    apControlDryLine(0, 0, p_down->mode == 0);
    return DOWN_DRY;
  }
  if (p_down->mode != 0)
  {
    return DOWN_SAME;  // its firmware runs already
  }
  if ((res = downSync(p_down, REPORT_DOWN_JUMP)) != DOWN_NEXT)
  {
    return res;
  }
  pre_time = downStepStart(REPORT_DOWN_JUMP);
  err_code = downInStep(bootCmdFirmJump(DOWN_CMD_TIMEOUT_MS));
  // Its answer is the run's last: after a retry, one still on its way
  // would have shifted it.
  err_code = err_code == OK ? bootSettle() : err_code;
  res      = downStepEnd(p_down, REPORT_DOWN_JUMP, pre_time, err_code);
  if (res == DOWN_NEXT)
  {
    printf("firm jump  : OK, %dms\n", p_down->step_ms);
  }
  return res == DOWN_NEXT ? DOWN_SAME : res;
}

// Where the board's bytes first differ from what was sent: the tag record
// at 0, then the image at BOOT_SIZE_TAG. How many differ in all.
static uint64_t downBackDiff(const down_t *p_down, const firm_tag_t *p_tag, const uint8_t *p_back, uint32_t *p_addr,
                             uint8_t *p_had, uint8_t *p_sent)
{
  const uint8_t *p_sent_tag = (const uint8_t *)&p_down->firm_tag;
  int64_t        first_tag;
  int64_t        first_img;
  uint64_t       count = apReadDiff((const uint8_t *)p_tag, p_sent_tag, sizeof(firm_tag_t), &first_tag);

  count += apReadDiff(p_back, p_down->image.p_data, (uint32_t)p_down->file_len, &first_img);
  if (first_tag >= 0)
  {
    *p_addr = (uint32_t)first_tag;
    *p_had  = ((const uint8_t *)p_tag)[first_tag];
    *p_sent = p_sent_tag[first_tag];
  }
  else if (first_img >= 0)
  {
    *p_addr = BOOT_SIZE_TAG + (uint32_t)first_img;
    *p_had  = p_back[first_img];
    *p_sent = p_down->image.p_data[first_img];
  }
  return count;
}

// --read-back, after the tag write: the image and the tag record are read
// back and compared with what was sent, before the board is asked to verify
// and update, so a board that holds anything else is never told to take it.
static down_res_t downReadBack(down_t *p_down)
{
  std::vector<uint8_t> back((size_t)p_down->file_len);
  firm_tag_t           tag;
  ap_read_t            rd       = {};
  uint32_t             pre_time = downStepStart(REPORT_DOWN_READ_BACK);
  uint32_t             addr     = 0;
  uint8_t              had      = 0;
  uint8_t              sent     = 0;
  uint16_t             err_code;
  uint64_t             count;

  rd.addr    = BOOT_SIZE_TAG;
  rd.length  = (uint32_t)p_down->file_len;
  rd.p_buf   = back.data();
  rd.p_label = "firm read  : ";
  rd.p_step  = "read_back";
  if (apReadRange(p_down->p_opt, &rd) != AP_READ_OK)
  {
    reportSetRead(rd.done, rd.ms, rd.us);
    return downStepEnd(p_down, REPORT_DOWN_READ_BACK, pre_time, rd.err_code);
  }
  err_code = apReadTag(p_down->p_opt, &tag);
  reportSetRead(rd.done + (err_code == OK ? sizeof(tag) : 0), rd.ms, rd.us);
  if (err_code != OK || bspIsAborted())
  {
    if (err_code != OK && !bspIsAborted())
    {
      apReadPrintFail("firm read  : ", err_code, 0);
    }
    return downStepEnd(p_down, REPORT_DOWN_READ_BACK, pre_time, err_code);
  }
  count = downBackDiff(p_down, &tag, back.data(), &addr, &had, &sent);
  reportSetCompare(count == 0, count == 0 ? -1 : (int64_t)addr, count, true);
  if (count == 0)
  {
    printf("read back  : OK\n");
    return downStepEnd(p_down, REPORT_DOWN_READ_BACK, pre_time, OK);
  }
  printf("read back  : Fail \n");
  printf("           addr : 0x%04X\n", (unsigned)addr);
  // An answer carries no address: only the answer is known to differ, not
  // what the board holds there.
  fprintf(stderr, "read back: the answer for 0x%08X held 0x%02X where 0x%02X was written (%llu byte%s differ%s): "
                  "a byte the flash did not keep, or an answer lost or misplaced on %s, reads so: the board was not "
                  "asked to verify or update: flash again; if it repeats, check %s and the board's flash\n",
          (unsigned)addr, had, sent, (unsigned long long)count, count == 1 ? "" : "s", count == 1 ? "s" : "",
          apErrCarrier(), apErrCarrierCheck().c_str());
  p_down->step_ms = downElapsed(pre_time);
  reportStep(REPORT_DOWN_READ_BACK, REPORT_FAIL, OK, (uint32_t)p_down->step_ms);
  return DOWN_FAIL;
}

// Ends the device's download session; its answer does not matter (the
// report keeps it).
static down_res_t downEnd(down_t *p_down, uint32_t timeout)
{
  uint32_t pre_time = downStepStart(REPORT_DOWN_END);
  uint16_t err_code = bootCmdFirmEnd(timeout);

  return downStepEnd(p_down, REPORT_DOWN_END, pre_time, err_code) == DOWN_ABORT ? DOWN_ABORT : DOWN_NEXT;
}

// A step of the control module as the download takes it.
static down_res_t downControl(down_t *p_down, ctl_res_t res, report_down_step_t step)
{
  if (res == CTL_ABORT)
  {
    p_down->stop_step = (int)step;
    return DOWN_ABORT;
  }
  return res == CTL_OK ? DOWN_NEXT : DOWN_FAIL;
}

// --dry-run, after read info (and what --skip-same decided): the version
// records, whether the board's area holds the range, and what would have
// been written where.
static down_res_t downDryRun(down_t *p_down)
{
  uint32_t   length = BOOT_SIZE_TAG + (uint32_t)p_down->file_len;
  down_res_t res;

  printf("\n");
  if ((res = downReadVersion(p_down)) != DOWN_NEXT ||
      (res = downControl(p_down, apControlRangeCheck(p_down->p_opt, 0, length, REPORT_DOWN_RANGE_CHECK),
                         REPORT_DOWN_RANGE_CHECK)) != DOWN_NEXT)
  {
    return res;
  }
  apControlDryLine(length, (uint32_t)p_down->file_len, false);
  return DOWN_DRY;
}

// Steps from read info to update, over an open link.
static down_res_t downRunSequence(down_t *p_down)
{
  const ap_control_t *p_ctl = &p_down->p_opt->control;
  down_res_t          res;

  if (p_ctl->reset.line != AP_LINE_NONE &&
      (res = downControl(p_down, apControlReset(p_down->p_opt, false, REPORT_DOWN_RESET, false), REPORT_DOWN_RESET)) !=
        DOWN_NEXT)
  {
    return res;
  }
  if ((res = downReadInfo(p_down)) != DOWN_NEXT ||
      (p_down->p_opt->is_skip_same && (res = downSkipSame(p_down)) != DOWN_NEXT))
  {
    return res;
  }
  if (p_ctl->is_dry_run)
  {
    return downDryRun(p_down);
  }
  if ((res = downBegin(p_down)) != DOWN_NEXT ||
      (res = downReadVersion(p_down)) != DOWN_NEXT ||
      (res = downErase(p_down)) != DOWN_NEXT)
  {
    return res;
  }

  res = downWriteImage(p_down);
  if (res == DOWN_ABORT)
  {
    return res;
  }
  printf("\n");
  if (res == DOWN_FAIL)
  {
    return downEnd(p_down, DOWN_END_FAIL_TIMEOUT_MS) == DOWN_ABORT ? DOWN_ABORT : DOWN_FAIL;
  }

  if ((res = downWriteTag(p_down)) != DOWN_NEXT)
  {
    return res;
  }
  if (p_down->p_opt->is_read_back && (res = downReadBack(p_down)) != DOWN_NEXT)
  {
    if (res == DOWN_FAIL)
    {
      // The session ends as after a failed write: the board keeps no half-taken image.
      return downEnd(p_down, DOWN_END_FAIL_TIMEOUT_MS) == DOWN_ABORT ? DOWN_ABORT : DOWN_FAIL;
    }
    return res;
  }
  if ((res = downSync(p_down, REPORT_DOWN_VERIFY)) != DOWN_NEXT ||
      (res = downVerify(p_down)) != DOWN_NEXT ||
      (res = downEnd(p_down, DOWN_END_TIMEOUT_MS)) != DOWN_NEXT ||
      (res = downSync(p_down, REPORT_DOWN_UPDATE)) != DOWN_NEXT)
  {
    return res;
  }
  if ((res = downUpdate(p_down)) != DOWN_DONE || p_ctl->after_reset.line == AP_LINE_NONE)
  {
    return res;
  }
  res                     = downControl(p_down, apControlReset(p_down->p_opt, true, REPORT_DOWN_AFTER_RESET, false),
                                        REPORT_DOWN_AFTER_RESET);
  p_down->is_after_failed = res == DOWN_FAIL;
  return res == DOWN_ABORT ? res : DOWN_DONE;
}

static void downCloseImage(down_t *p_down)
{
  if (p_down->fp != nullptr)
  {
    fclose(p_down->fp);
    p_down->fp = nullptr;
  }
}

// Gives the device time to reboot: DOWN_ABORT when interrupted meanwhile;
// DOWN_FAIL when, after an accepted update (is_done), an answer came that no
// request was waiting for, so that the update's could have been another's.
static down_res_t downClosing(down_t *p_down, bool is_done)
{
  uint32_t   pre_time;
  down_res_t res;

  printf("\n");
  printf("[ Wait, Reset Booting.. ]");
  printf("\n");
  if (is_done && p_down->p_opt->control.confirm_boot_s != 0)
  {
    // In place of the wait: until the board runs the image's firmware.
    res                    = downControl(p_down, apControlBootCheck(p_down->p_opt, &p_down->firm_ver, REPORT_DOWN_BOOT_CHECK),
                                         REPORT_DOWN_BOOT_CHECK);
    p_down->is_boot_failed = res == DOWN_FAIL;
  }
  else
  {
    pre_time = downStepStart(REPORT_DOWN_REBOOT_WAIT);
    bootWaitQuiet(DOWN_REBOOT_WAIT_MS);
    res = downStepEnd(p_down, REPORT_DOWN_REBOOT_WAIT, pre_time, is_done ? downInStep(OK) : OK);
  }
  if (res == DOWN_ABORT)
  {
    return res;
  }
  printf("\n");
  printf("[ Download End.. ]");
  return res;
}

// Says where an interrupt stopped the run (standard error: the transcript
// keeps its lines).
static void downTellStop(const down_t *p_down)
{
  const char *p_how = apErrStopName(bspAbortSignal());

  if (p_down->stop_step == REPORT_DOWN_WRITE)
  {
    fprintf(stderr, "interrupted by %s in the write, at %d%%\n", p_how, p_down->write_pct);
  }
  else if (p_down->stop_step >= 0)
  {
    std::string step = reportStepName(REPORT_JOB_DOWNLOAD, (uint32_t)p_down->stop_step);
    for (char &ch : step)
    {
      ch = ch == '_' ? ' ' : ch;
    }
    fprintf(stderr, "interrupted by %s in the %s\n", p_how, step.c_str());
  }
  else
  {
    fprintf(stderr, "interrupted by %s before the board was reached\n", p_how);
  }
}

// Says what a run that stopped short of the end left on the board.
static void downTellState(const down_t *p_down)
{
  // Whatever the board answered, nothing that erases was asked.
  if (!p_down->is_erase_sent)
  {
    fprintf(stderr, "nothing was erased or written: the board keeps the firmware it had\n");
  }
  else if (p_down->is_out_of_step)
  {
    // Its code's line said it: nothing the board answered can be trusted.
    reportSetArea(REPORT_AREA_INCOMPLETE);
  }
  else if (!p_down->is_verified)
  {
    fprintf(stderr, "%s\n", DOWN_MSG_AREA_INCOMPLETE);
    reportSetArea(REPORT_AREA_INCOMPLETE);
  }
  else if (!p_down->is_updated)
  {
    fprintf(stderr, "the board verified the new image but did not confirm the update: power-cycle it; "
                    "if the new firmware does not start, flash again\n");
  }
  else if (p_down->is_boot_failed)
  {
    // The boot check said what the board runs instead.
  }
  else if (p_down->stop_step == REPORT_DOWN_BOOT_CHECK)
  {
    fprintf(stderr, "the board took the new firmware (firm update: OK); whether it started was not seen\n");
  }
  else
  {
    fprintf(stderr, "the board took the new firmware (firm update: OK) and was rebooting\n");
  }
}

// The image and the link; false when the run cannot go on (the reason is
// printed).
static bool downPrepare(down_t *p_down)
{
  if (!downInspect(p_down))
  {
    return false;
  }
  // A converted image is written from memory; a raw one from its file.
  if (p_down->image.p_data == nullptr)
  {
    ap_file_res_t file_res;
    p_down->fp = apFilePortOpen(p_down->p_opt->file_str, &file_res);
    if (p_down->fp == nullptr)
    {
      int err = errno;
      printf("Unable to open %s\n", p_down->p_opt->file_str);
      apFileTellWhy(p_down->p_opt->file_str, err);
      return false;
    }
  }
  // Interrupted while the image was measured: nothing is opened.
  if (bspIsAborted())
  {
    downCloseImage(p_down);
    return false;
  }
  if (!apLinkOpen(p_down->p_opt))
  {
    printf("bootInit() Fail\n");
    downCloseImage(p_down);
    return false;
  }
  return true;
}

static bool downRun(down_t *p_down);

// A board that holds the image (--skip-same) or a dry run: nothing was
// taken in, so there is no reboot to wait for; with --confirm-boot the
// firmware the skip started (or found running) is checked.
static bool downEndSame(down_t *p_down, down_res_t res)
{
  bool is_ok = true;

  if (res == DOWN_SAME && p_down->p_opt->control.confirm_boot_s != 0)
  {
    printf("\n[ Wait, Reset Booting.. ]\n");
    res = downControl(p_down, apControlBootCheck(p_down->p_opt, &p_down->firm_ver, REPORT_DOWN_BOOT_CHECK),
                      REPORT_DOWN_BOOT_CHECK);
    if (res == DOWN_ABORT)
    {
      downTellStop(p_down);
      return false;
    }
    is_ok = res == DOWN_NEXT;
  }
  printf("\n[ Download End.. ]");
  return is_ok;
}

bool apDownMode(const arg_option_t *p_opt)
{
  down_t down = {};
  bool   ok;

  down.p_opt = p_opt;
  ok         = downRun(&down);
  imageFree(&down.image);
  return ok;
}

static bool downRun(down_t *p_down)
{
  down_t    &down = *p_down;
  down_res_t res;

  down.stop_step = -1;
  reportSetControl(&down.p_opt->control);

  printf("\n");
  if (!downCheckOptions(down.p_opt))
  {
    return false;
  }
  printf("[ Download Begin.. ]\n\n");

  if (!downPrepare(&down))
  {
    if (bspIsAborted())
    {
      downTellStop(&down);
      downTellState(&down);
    }
    return false;
  }

  res = downRunSequence(&down);
  downCloseImage(&down);
  apLinkNotePeer();
  if (res == DOWN_SAME || res == DOWN_DRY)
  {
    return downEndSame(&down, res);
  }
  // A dry run asked nothing that reboots the board.
  if (res == DOWN_FAIL && down.p_opt->control.is_dry_run)
  {
    downTellState(&down);
    printf("\n[ Download End.. ]");
    return false;
  }
  if (res != DOWN_DONE)
  {
    if (res == DOWN_ABORT)
    {
      downTellStop(&down);
    }
    downTellState(&down);
  }
  if (res == DOWN_ABORT)
  {
    return false;
  }
  switch (downClosing(&down, res == DOWN_DONE))
  {
    case DOWN_ABORT:
      downTellStop(&down);
      if (res == DOWN_DONE)
      {
        downTellState(&down);
      }
      return false;
    case DOWN_FAIL:
      downTellState(&down);
      return false;
    default:
      return res == DOWN_DONE && !down.is_after_failed;
  }
}
