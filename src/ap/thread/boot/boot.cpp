#include "boot.h"

#include <stdio.h>
#include <string.h>

#include "trace.h"

// A write request carries the address and the length ahead of the data.
#define BOOT_WRITE_HEADER   8
#define BOOT_WRITE_DATA_MAX (CMD_MAX_DATA_LENGTH - BOOT_WRITE_HEADER)

#define BOOT_WRITE_ATTEMPTS 3
#define BOOT_WRITE_PAUSE_MS 10
#define BOOT_BEGIN_ATTEMPTS 3
// A read is tried as a write is, with the same pause.
#define BOOT_READ_ATTEMPTS BOOT_WRITE_ATTEMPTS
#define BOOT_SYNC_ATTEMPTS 3
// Packets looked at ahead of one send, at most: a device that floods the
// link is not waited out here.
#define BOOT_STRAY_SCAN_MAX 64

static bool         is_init = false;
static cmd_t        cmd_boot;
static cmd_driver_t cmd_driver;

// Until a device echoes its requests' codes (cmd_boot.is_echo), the first
// packet after a request is its answer, so one packet too many (a repeated,
// late or unasked answer) shifts every later answer onto the wrong request.
// strays counts what shows such a shift on that link: a whole packet that
// came while no request was waiting for it (found before a send, or while
// the device reboots), and an answer of read info's length (4 bytes, no
// other answer has it) taken for another command. A late read info answer
// is no stray: read info changes nothing, whichever attempt it answers.
static uint32_t boot_strays;

// Request bytes kept apart from the link buffer, which each answer overwrites,
// so that a retry sends the same bytes again.
static uint8_t boot_tx_buf[CMD_MAX_DATA_LENGTH];

static void bootPutU32(uint8_t *p_buf, uint32_t value)
{
  p_buf[0] = (uint8_t)(value >> 0);
  p_buf[1] = (uint8_t)(value >> 8);
  p_buf[2] = (uint8_t)(value >> 16);
  p_buf[3] = (uint8_t)(value >> 24);
}

// Binds the filled driver record; a half-opened link still counts as set up
// so that bootDeInit releases whatever the transport acquired.
static bool bootOpen(void)
{
  bool ret;

  cmdInit(&cmd_boot, &cmd_driver);
  ret         = cmdOpen(&cmd_boot);
  is_init     = true;
  boot_strays = 0;
  return ret;
}

bool bootInitDriver(const cmd_driver_t *p_driver)
{
  cmd_driver = *p_driver;
  return bootOpen();
}

bool bootDeInit(void)
{
  if (!is_init)
  {
    return true;
  }
  return cmdClose(&cmd_boot);
}

cmd_driver_t *bootGetDriver(void)
{
  return &cmd_driver;
}

// A whole packet that came while no request waited for it: a late read
// info answer, or a stray. p_when says when, for the trace.
static void bootNoteUnasked(const char *p_when)
{
  const cmd_packet_t *p_packet = &cmd_boot.packet;

  if (cmdPacketRejected(p_packet) || p_packet->length == sizeof(boot_info_t))
  {
    return;  // damaged (a line's noise counts for nothing) or harmless
  }
  boot_strays++;
  traceEvent("stray type=%u cmd=0x%04X len=%u %s: no request was waiting for it", (unsigned)p_packet->type,
             (unsigned)p_packet->cmd, (unsigned)p_packet->length, p_when);
}

// What the flush before the request would discard is looked at first, on a
// link whose device has not echoed: answers there are one too many.
static void bootTakeUnasked(uint16_t cmd)
{
  char when[32];

  for (int i = 0; i < BOOT_STRAY_SCAN_MAX && !cmd_boot.is_echo && cmdReceivePending(&cmd_boot); i++)
  {
    snprintf(when, sizeof(when), "before cmd=0x%04X", (unsigned)cmd);
    bootNoteUnasked(when);
  }
}

// Every command but the record reads: their answers carry no record, so
// one of read info's length, on a link that has not echoed, is read info's
// answer come late and the command's own answer is still to come.
static uint16_t bootExchange(uint16_t cmd, uint8_t *p_data, uint32_t length, uint32_t timeout)
{
  const cmd_packet_t *p_packet = &cmd_boot.packet;

  bootTakeUnasked(cmd);
  cmdSendCmdRxResp(&cmd_boot, cmd, p_data, length, timeout);
  if (!cmd_boot.is_echo && p_packet->err_code == OK && p_packet->length == sizeof(boot_info_t))
  {
    boot_strays++;
    traceEvent("answer to cmd=0x%04X has read info's length: a late read info answer", (unsigned)cmd);
  }
  return p_packet->err_code;
}

// After any failure the record is all zeros; after success it holds exactly
// the reply, which must be the record's size.
static uint16_t bootReadRecord(uint16_t cmd, void *p_rec, uint32_t rec_size, uint32_t timeout)
{
  cmd_packet_t *p_packet = &cmd_boot.packet;

  bootTakeUnasked(cmd);
  if (cmdSendCmdRxResp(&cmd_boot, cmd, nullptr, 0, timeout))
  {
    memset(p_rec, 0, rec_size);
    if (p_packet->err_code == OK)
    {
      if (p_packet->length == rec_size)
      {
        memcpy(p_rec, p_packet->data, rec_size);
      }
      else
      {
        p_packet->err_code = ERR_CMD_RX_LENGTH;
      }
    }
  }
  return p_packet->err_code;
}

uint16_t bootCmdReadInfo(boot_info_t *p_info, uint32_t timeout)
{
  return bootReadRecord(BOOT_CMD_INFO, p_info, sizeof(boot_info_t), timeout);
}

bool bootIsEcho(void)
{
  return cmd_boot.is_echo;
}

bool bootIsInStep(void)
{
  return cmd_boot.is_echo || boot_strays == 0;
}

uint16_t bootCmdSync(uint32_t timeout)
{
  boot_info_t info;
  uint16_t    err_code = OK;

  // Only a time-out is tried again: whatever else came first is not read
  // info's answer, and the answers are out of step.
  for (int i = 0; i < BOOT_SYNC_ATTEMPTS; i++)
  {
    err_code = bootCmdReadInfo(&info, timeout);
    if (err_code != ERR_CMD_RX_TIMEOUT || bspIsAborted())
    {
      break;
    }
  }
  if (boot_strays > 0 || (err_code != OK && err_code != ERR_CMD_RX_TIMEOUT))
  {
    traceEvent("out of step: %u stray answer%s, read info answered 0x%04X", (unsigned)boot_strays,
               boot_strays == 1 ? "" : "s", (unsigned)err_code);
    return ERR_CMD_OUT_OF_STEP;
  }
  return err_code;
}

void bootWaitQuiet(uint32_t ms)
{
  uint32_t pre_time = millis();
  uint32_t left_us;

  if (cmd_boot.is_echo)
  {
    delay(ms);
    return;
  }
  // Wakes only for what arrives; a transport without a wait is polled.
  while ((left_us = cmdTimeLeftUs(pre_time, ms)) > 0 && !bspIsAborted())
  {
    if (cmdReceivePacket(&cmd_boot))
    {
      bootNoteUnasked("while idle");
    }
    else
    {
      cmdWaitRx(&cmd_boot, left_us);
    }
  }
}

uint16_t bootCmdReadVersion(boot_version_t *version, uint32_t timeout)
{
  return bootReadRecord(BOOT_CMD_VERSION, version, sizeof(boot_version_t), timeout);
}

uint16_t bootCmdFirmVersion(firm_ver_t *version, uint32_t timeout)
{
  return bootReadRecord(BOOT_CMD_FW_VER, version, sizeof(firm_ver_t), timeout);
}

uint16_t bootCmdFirmBegin(boot_begin_t *begin, uint32_t timeout)
{
  uint16_t err_code = OK;

  memcpy(boot_tx_buf, begin, sizeof(boot_begin_t));
  for (int i = 0; i < BOOT_BEGIN_ATTEMPTS; i++)
  {
    if (i > 0)
    {
      traceEvent("retry begin attempt %d of %d after 0x%04X", i + 1, BOOT_BEGIN_ATTEMPTS, err_code);
    }
    err_code = bootExchange(BOOT_CMD_FW_BEGIN, boot_tx_buf, sizeof(boot_begin_t), timeout);
    if (err_code == OK || bspIsAborted())
    {
      break;
    }
  }
  return err_code;
}

uint16_t bootCmdFirmErase(uint32_t addr, uint32_t length, uint32_t timeout)
{
  bootPutU32(&boot_tx_buf[0], addr);
  bootPutU32(&boot_tx_buf[4], length);
  return bootExchange(BOOT_CMD_FW_ERASE, boot_tx_buf, 8, timeout);
}

uint16_t bootCmdFirmWrite(uint32_t addr, uint8_t *p_data, uint32_t length, uint32_t timeout)
{
  uint16_t err_code = OK;

  // The request must fit one packet; the link would refuse to send it and
  // every attempt would only wait out its time-out.
  if (length > BOOT_WRITE_DATA_MAX)
  {
    cmd_boot.packet.err_code = ERR_CMD_MAX_LENGTH;
    return ERR_CMD_MAX_LENGTH;
  }

  bootPutU32(&boot_tx_buf[0], addr);
  bootPutU32(&boot_tx_buf[4], length);
  if (length > 0)
  {
    memcpy(&boot_tx_buf[BOOT_WRITE_HEADER], p_data, length);
  }

  for (int i = 0; i < BOOT_WRITE_ATTEMPTS; i++)
  {
    if (i > 0)
    {
      traceEvent("retry write 0x%08X attempt %d of %d after 0x%04X", (unsigned)addr, i + 1, BOOT_WRITE_ATTEMPTS,
                 err_code);
    }
    err_code = bootExchange(BOOT_CMD_FW_WRITE, boot_tx_buf, BOOT_WRITE_HEADER + length, timeout);
    if (err_code == OK || bspIsAborted())
    {
      break;
    }
    delay(BOOT_WRITE_PAUSE_MS);
  }
  return err_code;
}

// One exchange: the answer must hold exactly the bytes asked for. It
// carries no address, so what it holds is the caller's to judge.
static uint16_t bootReadOnce(uint32_t addr, uint8_t *p_data, uint32_t length, uint32_t timeout)
{
  cmd_packet_t *p_packet = &cmd_boot.packet;

  bootPutU32(&boot_tx_buf[0], addr);
  bootPutU32(&boot_tx_buf[4], length);
  bootTakeUnasked(BOOT_CMD_FW_READ);
  cmdSendCmdRxResp(&cmd_boot, BOOT_CMD_FW_READ, boot_tx_buf, 8, timeout);
  if (p_packet->err_code == OK && p_packet->length != length)
  {
    p_packet->err_code = ERR_CMD_RX_LENGTH;
  }
  if (p_packet->err_code == OK && length > 0)
  {
    memcpy(p_data, p_packet->data, length);
  }
  return p_packet->err_code;
}

uint16_t bootCmdFirmRead(uint32_t addr, uint8_t *p_data, uint32_t length, uint32_t timeout)
{
  uint16_t err_code = OK;

  if (length > CMD_MAX_DATA_LENGTH)
  {
    cmd_boot.packet.err_code = ERR_CMD_MAX_LENGTH;
    return ERR_CMD_MAX_LENGTH;
  }
  for (int i = 0; i < BOOT_READ_ATTEMPTS; i++)
  {
    if (i > 0)
    {
      traceEvent("retry read 0x%08X attempt %d of %d after 0x%04X", (unsigned)addr, i + 1, BOOT_READ_ATTEMPTS,
                 err_code);
    }
    err_code = bootReadOnce(addr, p_data, length, timeout);
    if (err_code == OK || bspIsAborted())
    {
      break;
    }
    delay(BOOT_WRITE_PAUSE_MS);
  }
  return err_code;
}

uint16_t bootCmdFirmVerify(uint32_t timeout)
{
  return bootExchange(BOOT_CMD_FW_VERIFY, nullptr, 0, timeout);
}

uint16_t bootCmdFirmUpdate(uint32_t timeout)
{
  return bootExchange(BOOT_CMD_FW_UPDATE, nullptr, 0, timeout);
}

uint16_t bootCmdFirmJump(uint32_t timeout)
{
  return bootExchange(BOOT_CMD_FW_JUMP, nullptr, 0, timeout);
}

uint16_t bootCmdFirmEnd(uint32_t timeout)
{
  return bootExchange(BOOT_CMD_FW_END, nullptr, 0, timeout);
}
