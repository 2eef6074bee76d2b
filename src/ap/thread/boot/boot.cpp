#include "boot.h"

#include <string.h>

#include "cmd_uart.h"
#include "cmd_udp.h"
#include "trace.h"

// A write request carries the address and the length ahead of the data.
#define BOOT_WRITE_HEADER     8
#define BOOT_WRITE_DATA_MAX   (CMD_MAX_DATA_LENGTH - BOOT_WRITE_HEADER)

#define BOOT_WRITE_ATTEMPTS   3
#define BOOT_WRITE_PAUSE_MS   10
#define BOOT_BEGIN_ATTEMPTS   3
// A read is tried as a write is, with the same pause.
#define BOOT_READ_ATTEMPTS    BOOT_WRITE_ATTEMPTS

static bool         is_init = false;
static cmd_t        cmd_boot;
static cmd_driver_t cmd_driver;

// Request bytes kept apart from the link buffer, which each answer overwrites,
// so that a retry sends the same bytes again.
static uint8_t      boot_tx_buf[CMD_MAX_DATA_LENGTH];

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
  ret     = cmdOpen(&cmd_boot);
  is_init = true;
  return ret;
}

bool bootInit(uint8_t ch, char *port_name, uint32_t baud)
{
  if (port_name != nullptr)
  {
    uartSetPortName(ch, port_name);
  }
  cmdUartInitDriver(&cmd_driver, ch, baud);
  return bootOpen();
}

bool bootInitUdp(char *ip_addr, uint32_t port)
{
  cmdUdpInitDriver(&cmd_driver, ip_addr, port);
  return bootOpen();
}

bool bootInitUdpAddr(const ap_addr_t *p_addr)
{
  cmdUdpInitDriverAddr(&cmd_driver, p_addr);
  return bootOpen();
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

static uint16_t bootExchange(uint16_t cmd, uint8_t *p_data, uint32_t length, uint32_t timeout)
{
  cmdSendCmdRxResp(&cmd_boot, cmd, p_data, length, timeout);
  return cmd_boot.packet.err_code;
}

// After any failure the record is all zeros; after success it holds exactly
// the reply, which must be the record's size.
static uint16_t bootReadRecord(uint16_t cmd, void *p_rec, uint32_t rec_size, uint32_t timeout)
{
  cmd_packet_t *p_packet = &cmd_boot.packet;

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
