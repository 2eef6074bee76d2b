#include "boot.h"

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
// Read info as a job asks it first, and as the check before verify and
// update asks it.
#define BOOT_PROBE_ATTEMPTS 3

static bool         is_init = false;
static cmd_t        cmd_boot;
static cmd_driver_t cmd_driver;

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
  ret     = cmdOpen(&cmd_boot);
  is_init = true;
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

// Read info: asking it changes nothing, so it is the link's probe.
static cmd_req_t bootReqInfo(uint32_t timeout, uint32_t attempts)
{
  cmd_req_t req = cmdReqMake(BOOT_CMD_INFO, nullptr, 0, timeout);

  req.attempts   = attempts;
  req.retry_on   = CMD_RETRY_ANY;
  req.answer_len = sizeof(boot_info_t);
  req.is_probe   = true;
  req.p_name     = "read_info";
  return req;
}

// After any failure the record is all zeros; after success it holds exactly
// the reply, which must be the record's size.
static uint16_t bootReadRecord(cmd_req_t *p_req, void *p_rec, uint32_t rec_size)
{
  uint16_t err_code;

  p_req->answer_len = rec_size;
  err_code          = cmdExchange(&cmd_boot, p_req);
  memset(p_rec, 0, rec_size);
  if (err_code == OK)
  {
    memcpy(p_rec, cmd_boot.packet.data, rec_size);
  }
  return err_code;
}

uint16_t bootCmdReadInfo(boot_info_t *p_info, uint32_t timeout)
{
  cmd_req_t req = bootReqInfo(timeout, 1);

  return bootReadRecord(&req, p_info, sizeof(boot_info_t));
}

uint16_t bootCmdProbe(boot_info_t *p_info, uint32_t timeout)
{
  cmd_req_t req = bootReqInfo(timeout, BOOT_PROBE_ATTEMPTS);

  return bootReadRecord(&req, p_info, sizeof(boot_info_t));
}

uint16_t bootCmdAwaitInfo(boot_info_t *p_info, uint32_t timeout, uint32_t attempts, uint32_t pause_ms)
{
  cmd_req_t req = bootReqInfo(timeout, attempts);

  req.pause_ms = pause_ms;
  return bootReadRecord(&req, p_info, sizeof(boot_info_t));
}

void bootRestarted(void)
{
  cmdDiscard(&cmd_boot);
}

bool bootIsEcho(void)
{
  return cmd_boot.is_echo;
}

bool bootIsInStep(void)
{
  return !is_init || cmdIsInStep(&cmd_boot);
}

bool bootIsRetried(void)
{
  return is_init && cmd_boot.is_retried;
}

uint16_t bootCmdSync(uint32_t timeout)
{
  cmd_req_t req = bootReqInfo(timeout, BOOT_PROBE_ATTEMPTS);

  return cmdProveInStep(&cmd_boot, &req);
}

uint16_t bootSettle(void)
{
  return cmdSettle(&cmd_boot);
}

void bootWaitQuiet(uint32_t ms)
{
  // A device that echoes, after a run without a retry, has nothing on its
  // way: the wait is a plain one.
  if (cmd_boot.is_echo && !cmd_boot.is_retried)
  {
    delay(ms);
    return;
  }
  cmdWatch(&cmd_boot, ms, "while idle");
}

uint16_t bootCmdReadVersion(boot_version_t *version, uint32_t timeout)
{
  cmd_req_t req = cmdReqMake(BOOT_CMD_VERSION, nullptr, 0, timeout);

  return bootReadRecord(&req, version, sizeof(boot_version_t));
}

uint16_t bootCmdFirmVersion(firm_ver_t *version, uint32_t timeout)
{
  cmd_req_t req = cmdReqMake(BOOT_CMD_FW_VER, nullptr, 0, timeout);

  return bootReadRecord(&req, version, sizeof(firm_ver_t));
}

uint16_t bootCmdFirmBegin(boot_begin_t *begin, uint32_t timeout)
{
  cmd_req_t req = cmdReqMake(BOOT_CMD_FW_BEGIN, boot_tx_buf, sizeof(boot_begin_t), timeout);

  memcpy(boot_tx_buf, begin, sizeof(boot_begin_t));
  req.attempts = BOOT_BEGIN_ATTEMPTS;
  req.retry_on = CMD_RETRY_ANY;
  req.p_name   = "begin";
  return cmdExchange(&cmd_boot, &req);
}

uint16_t bootCmdFirmErase(uint32_t addr, uint32_t length, uint32_t timeout)
{
  cmd_req_t req = cmdReqMake(BOOT_CMD_FW_ERASE, boot_tx_buf, 8, timeout);

  bootPutU32(&boot_tx_buf[0], addr);
  bootPutU32(&boot_tx_buf[4], length);
  return cmdExchange(&cmd_boot, &req);
}

uint16_t bootCmdFirmWrite(uint32_t addr, uint8_t *p_data, uint32_t length, uint32_t timeout)
{
  cmd_req_t req = cmdReqMake(BOOT_CMD_FW_WRITE, boot_tx_buf, BOOT_WRITE_HEADER + length, timeout);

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
  req.attempts = BOOT_WRITE_ATTEMPTS;
  req.pause_ms = BOOT_WRITE_PAUSE_MS;
  req.retry_on = CMD_RETRY_ANY;
  req.p_name   = "write";
  req.has_addr = true;
  req.addr     = addr;
  return cmdExchange(&cmd_boot, &req);
}

uint16_t bootCmdFirmRead(uint32_t addr, uint8_t *p_data, uint32_t length, uint32_t timeout)
{
  cmd_req_t req = cmdReqMake(BOOT_CMD_FW_READ, boot_tx_buf, 8, timeout);
  uint16_t  err_code;

  if (length > CMD_MAX_DATA_LENGTH)
  {
    cmd_boot.packet.err_code = ERR_CMD_MAX_LENGTH;
    return ERR_CMD_MAX_LENGTH;
  }
  bootPutU32(&boot_tx_buf[0], addr);
  bootPutU32(&boot_tx_buf[4], length);
  req.attempts   = BOOT_READ_ATTEMPTS;
  req.pause_ms   = BOOT_WRITE_PAUSE_MS;
  req.retry_on   = CMD_RETRY_ANY;
  req.answer_len = length;
  req.p_name     = "read";
  req.has_addr   = true;
  req.addr       = addr;
  err_code       = cmdExchange(&cmd_boot, &req);
  if (err_code == OK && length > 0)
  {
    memcpy(p_data, cmd_boot.packet.data, length);
  }
  return err_code;
}

// The commands that carry no record: their answers' data is not used.
static uint16_t bootExchange(uint16_t cmd, uint32_t timeout, bool is_optional)
{
  cmd_req_t req = cmdReqMake(cmd, nullptr, 0, timeout);

  req.is_optional = is_optional;
  return cmdExchange(&cmd_boot, &req);
}

uint16_t bootCmdFirmVerify(uint32_t timeout)
{
  return bootExchange(BOOT_CMD_FW_VERIFY, timeout, false);
}

uint16_t bootCmdFirmUpdate(uint32_t timeout)
{
  return bootExchange(BOOT_CMD_FW_UPDATE, timeout, false);
}

uint16_t bootCmdFirmJump(uint32_t timeout)
{
  return bootExchange(BOOT_CMD_FW_JUMP, timeout, false);
}

uint16_t bootCmdFirmEnd(uint32_t timeout)
{
  return bootExchange(BOOT_CMD_FW_END, timeout, true);
}
