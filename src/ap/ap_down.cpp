#include "ap.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "ap_file_port.h"
#include "boot.h"
#include "cmd_udp.h"
#include "util.h"

#define DOWN_CMD_TIMEOUT_MS      2000
#define DOWN_ERASE_TIMEOUT_MS    5000
#define DOWN_UPDATE_TIMEOUT_MS   5000
#define DOWN_END_TIMEOUT_MS      1000
#define DOWN_END_FAIL_TIMEOUT_MS 500
#define DOWN_INFO_ATTEMPTS       3
#define DOWN_REBOOT_WAIT_MS      3500

#define DOWN_TEXT_MAX            32   // version and name fields of firm_ver_t

typedef enum
{
  DOWN_NEXT,    // step done, go on
  DOWN_DONE,    // the update was accepted
  DOWN_FAIL,    // a step failed: closing sequence, then exit
  DOWN_ABORT,   // interrupted: leave at once
} down_res_t;

typedef struct
{
  arg_option_t *p_opt;
  int32_t       file_len;
  FILE         *fp;
  firm_tag_t    firm_tag;
  boot_begin_t  boot_begin;
} down_t;

static int downElapsed(uint32_t pre_time)
{
  return (int)(millis() - pre_time);
}

// Prints a text field of a version record after its label. The device and
// the image fill these fields: they are shown, never obeyed (escaped), and
// at most the field's width is read.
static void downPrintText(const char *p_label, const char *p_field)
{
  char text[UTIL_ESC_SIZE(DOWN_TEXT_MAX)];

  utilEscapeText(text, sizeof(text), p_field, DOWN_TEXT_MAX);
  printf("%s%s\n", p_label, text);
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

// Measures the image and reads its records; prints the image report.
static bool downInspect(down_t *p_down)
{
  char      *file_str = p_down->p_opt->file_str;
  firm_ver_t firm_ver;
  uint32_t   file_crc;

  p_down->file_len = getFileSize(file_str);
  if (p_down->file_len < 0)
  {
    return false;
  }
  printf("## File Open \n##\n");
  printf("file_name  : %s \n", file_str);
  printf("file_len   : %d Bytes\n", (int)p_down->file_len);
  if (p_down->file_len == 0)
  {
    printf("File not available\n");
    return false;
  }

  file_crc = getFileCrc(file_str);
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

  if (getFileVersion(file_str, &firm_ver) < 0)
  {
    return false;
  }
  if (firm_ver.magic_number != VERSION_MAGIC_NUMBER)
  {
    firm_ver.version_str[0] = 0;
    firm_ver.name_str[0]    = 0;
  }
  downPrintText("firm ver   : ", firm_ver.version_str);
  downPrintText("firm name  : ", firm_ver.name_str);
  printf("firm addr  : 0x%X\n", (unsigned)firm_ver.firm_addr);

  memset(&p_down->boot_begin, 0, sizeof(boot_begin_t));
  // The first 64 bytes of the name, NUL-padded; a longer name is cut.
  memcpy(p_down->boot_begin.fw_name, file_str,
         strnlen(file_str, sizeof(p_down->boot_begin.fw_name)));
  p_down->boot_begin.fw_size = (uint32_t)p_down->file_len;
  return true;
}

static bool downOpenLink(arg_option_t *p_opt)
{
  if (p_opt->is_udp)
  {
    if (!bootInitUdpAddr(&p_opt->addr))
    {
      return false;
    }
    // One block in flight: the write loop goes as fast as answers are seen.
    bool           awake    = true;
    cmd_driver_t *p_driver = bootGetDriver();
    if (p_driver->ioctl != nullptr)
    {
      p_driver->ioctl(CMD_UDP_CTL_AWAKE_WAIT, &awake, sizeof(awake));
    }
    return true;
  }
  return bootInit(_DEF_UART2, p_opt->port_str, p_opt->port_baud);
}

static down_res_t downReadInfo(const down_t *p_down)
{
  boot_info_t boot_info;
  uint16_t    err_code = OK;

  printf("\n## Read Info \n##\n");
  for (int i = 0; i < DOWN_INFO_ATTEMPTS; i++)
  {
    err_code = bootCmdReadInfo(&boot_info, DOWN_CMD_TIMEOUT_MS);
    if (bspIsAborted())
    {
      return DOWN_ABORT;
    }
    if (err_code == OK)
    {
      break;
    }
  }
  if (err_code != OK)
  {
    printf("Fail : 0x%04X\n", err_code);
    return DOWN_FAIL;
  }

  printf(boot_info.mode == 0 ? "bootloader mode\n" : "firmware mode\n");
  if (p_down->p_opt->is_udp)
  {
    cmd_driver_t *p_driver = bootGetDriver();

    // Shows which device answered the broadcast.
    if (p_driver->ioctl != nullptr)
    {
      p_driver->ioctl(CMD_UDP_CTL_SHOW_IP, nullptr, 0);
    }
  }
  return DOWN_NEXT;
}

static down_res_t downBegin(down_t *p_down)
{
  uint32_t pre_time;
  uint16_t err_code;

  printf("\n## Begin \n##\n");
  pre_time = millis();
  err_code = bootCmdFirmBegin(&p_down->boot_begin, DOWN_CMD_TIMEOUT_MS);
  if (bspIsAborted())
  {
    return DOWN_ABORT;
  }
  if (err_code != OK)
  {
    printf("bootCmdFirmBegin() : fail 0x%04X\n", err_code);
    return DOWN_FAIL;
  }
  printf("OK %d ms\n\n", downElapsed(pre_time));
  return DOWN_NEXT;
}

static down_res_t downReadVersion(void)
{
  boot_version_t boot_ver;
  uint32_t       pre_time;
  uint16_t       err_code;

  printf("## Read Version \n##\n");
  pre_time = millis();
  err_code = bootCmdReadVersion(&boot_ver, DOWN_CMD_TIMEOUT_MS);
  if (bspIsAborted())
  {
    return DOWN_ABORT;
  }
  if (err_code != OK)
  {
    printf("bootCmdReadVersion() : fail 0x%04X\n", err_code);
    return DOWN_FAIL;
  }
  downPrintText("boot   name: ", boot_ver.boot.name_str);
  downPrintText("firm   name: ", boot_ver.firm.name_str);
  downPrintText("boot   ver : ", boot_ver.boot.version_str);
  downPrintText("firm   ver : ", boot_ver.firm.version_str);
  printf("OK %d ms\n\n", downElapsed(pre_time));
  return DOWN_NEXT;
}

static down_res_t downErase(const down_t *p_down)
{
  uint32_t pre_time;
  uint16_t err_code;

  printf("firm erase : ");
  pre_time = millis();
  // The tag block and the whole image.
  err_code = bootCmdFirmErase(0, BOOT_SIZE_TAG + (uint32_t)p_down->file_len, DOWN_ERASE_TIMEOUT_MS);
  if (bspIsAborted())
  {
    return DOWN_ABORT;
  }
  if (err_code != OK)
  {
    printf("Fail, 0x%04X\n", err_code);
    return DOWN_FAIL;
  }
  printf("OK, %d ms\n", downElapsed(pre_time));
  return DOWN_NEXT;
}

// Writes the image block by block after the tag block. DOWN_NEXT means every
// byte was written; DOWN_FAIL a refused block or an image that came up short.
static down_res_t downWriteImage(down_t *p_down)
{
  uint32_t tx_block_size = p_down->p_opt->tx_block_len;
  std::vector<uint8_t> tx_buf(tx_block_size);
  uint32_t file_len = (uint32_t)p_down->file_len;
  uint32_t tx_len   = 0;
  uint32_t pre_time = millis();

  while (tx_len < file_len)
  {
    // Never more than the measured length: bytes past it would land outside
    // the erased range.
    uint32_t to_read = file_len - tx_len < tx_block_size ? file_len - tx_len : tx_block_size;
    uint32_t len_to_send = (uint32_t)fread(tx_buf.data(), 1, to_read, p_down->fp);
    uint32_t addr = BOOT_SIZE_TAG + tx_len;
    uint16_t err_code;

    if (len_to_send == 0)
    {
      // The file shrank since it was measured: the device would keep a hole.
      fprintf(stderr, "%s: %u bytes measured, only %u could be read: the image changed during the download\n",
              p_down->p_opt->file_str, (unsigned)file_len, (unsigned)tx_len);
      return DOWN_FAIL;
    }
    err_code = bootCmdFirmWrite(addr, tx_buf.data(), len_to_send, DOWN_CMD_TIMEOUT_MS);
    if (bspIsAborted())
    {
      return DOWN_ABORT;
    }
    if (err_code != OK)
    {
      printf("firm write Fail \n");
      printf("           err  : 0x%04X\n", err_code);
      printf("           addr : 0x%04X\n", (unsigned)addr);
      return DOWN_FAIL;
    }

    tx_len += len_to_send;
    // 64-bit product: images reach 2 GiB.
    printf("firm write : %d%%\r", (int)((uint64_t)tx_len * 100 / file_len));
  }
  printf("firm write : OK, %d ms\n", downElapsed(pre_time));
  return DOWN_NEXT;
}

static down_res_t downWriteTag(down_t *p_down)
{
  uint16_t err_code;

  err_code = bootCmdFirmWrite(0, (uint8_t *)&p_down->firm_tag, sizeof(firm_tag_t), DOWN_CMD_TIMEOUT_MS);
  if (bspIsAborted())
  {
    return DOWN_ABORT;
  }
  if (err_code != OK)
  {
    printf("tag  write : Fail, %d\n", err_code);
    return DOWN_FAIL;
  }
  printf("tag  write : OK\n");
  return DOWN_NEXT;
}

static down_res_t downVerify(void)
{
  uint32_t pre_time = millis();
  uint16_t err_code = bootCmdFirmVerify(DOWN_CMD_TIMEOUT_MS);

  if (bspIsAborted())
  {
    return DOWN_ABORT;
  }
  if (err_code != OK)
  {
    printf("tag  verify: Fail\n");
    printf("      err  : 0x%04X\n", err_code);
    return DOWN_FAIL;
  }
  printf("tag  verify: OK, %dms\n", downElapsed(pre_time));
  return DOWN_NEXT;
}

static down_res_t downUpdate(void)
{
  uint32_t pre_time = millis();
  uint16_t err_code = bootCmdFirmUpdate(DOWN_UPDATE_TIMEOUT_MS);

  if (bspIsAborted())
  {
    return DOWN_ABORT;
  }
  if (err_code != OK)
  {
    printf("firm update: Fail\n");
    printf("      err  : 0x%04X\n", err_code);
    return DOWN_FAIL;
  }
  printf("firm update: OK, %dms\n", downElapsed(pre_time));
  return DOWN_DONE;
}

// Ends the device's download session; its answer does not matter.
static down_res_t downEnd(uint32_t timeout)
{
  bootCmdFirmEnd(timeout);
  return bspIsAborted() ? DOWN_ABORT : DOWN_NEXT;
}

// Steps from read info to update, over an open link.
static down_res_t downRunSequence(down_t *p_down)
{
  down_res_t res;

  if ((res = downReadInfo(p_down)) != DOWN_NEXT ||
      (res = downBegin(p_down)) != DOWN_NEXT ||
      (res = downReadVersion()) != DOWN_NEXT ||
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
    return downEnd(DOWN_END_FAIL_TIMEOUT_MS) == DOWN_ABORT ? DOWN_ABORT : DOWN_FAIL;
  }

  if ((res = downWriteTag(p_down)) != DOWN_NEXT ||
      (res = downVerify()) != DOWN_NEXT ||
      (res = downEnd(DOWN_END_TIMEOUT_MS)) != DOWN_NEXT)
  {
    return res;
  }
  return downUpdate();
}

// Gives the device time to reboot; false when interrupted meanwhile.
static bool downClosing(void)
{
  printf("\n");
  printf("[ Wait, Reset Booting.. ]");
  printf("\n");
  delay(DOWN_REBOOT_WAIT_MS);
  if (bspIsAborted())
  {
    return false;
  }
  printf("\n");
  printf("[ Download End.. ]");
  return true;
}

bool apDownMode(void)
{
  down_t     down = {};
  down_res_t res;

  down.p_opt = apGetArgOption();

  printf("\n");
  if (!downCheckOptions(down.p_opt))
  {
    return false;
  }
  printf("[ Download Begin.. ]\n\n");

  if (!downInspect(&down))
  {
    return false;
  }

  ap_file_res_t file_res;
  down.fp = apFilePortOpen(down.p_opt->file_str, &file_res);
  if (down.fp == nullptr)
  {
    printf("Unable to open %s\n", down.p_opt->file_str);
    return false;
  }
  // Interrupted while the image was measured: nothing is opened.
  if (bspIsAborted())
  {
    fclose(down.fp);
    return false;
  }
  if (!downOpenLink(down.p_opt))
  {
    printf("bootInit() Fail\n");
    fclose(down.fp);
    return false;
  }

  res = downRunSequence(&down);
  fclose(down.fp);
  if (res == DOWN_ABORT)
  {
    return false;
  }
  return downClosing() && res == DOWN_DONE;
}
