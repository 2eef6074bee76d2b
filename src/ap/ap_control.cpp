#include "ap_control.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "ap_err.h"
#include "ap_event.h"
#include "ap_link.h"
#include "ap_long.h"
#include "ap_read.h"
#include "ap_report.h"
#include "boot.h"
#include "cmd_udp.h"
#include "util.h"

#define CTL_CMD_TIMEOUT_MS   2000
#define CTL_ERASE_TIMEOUT_MS 5000
#define CTL_END_TIMEOUT_MS   1000
// While a board starts, read info is asked with this time-out, and again
// this long after an answer that is not yet the firmware's (or a failure).
#define CTL_POLL_MS       500
#define CTL_POLL_PAUSE_MS 100
#define CTL_TEXT_MAX      32  // version and name fields of firm_ver_t
#define CTL_SHOWN_MAX     UTIL_ESC_SIZE(CTL_TEXT_MAX)

// A step begins (its begin event): the time its elapsed time counts from.
static uint32_t ctlStepStart(uint32_t step)
{
  reportStepBegin(step);
  return millis();
}

static int ctlElapsed(uint32_t pre_time)
{
  return (int)(millis() - pre_time);
}

// A step's outcome for the run report, and whether the run goes on.
static ctl_res_t ctlStepEnd(uint32_t step, uint32_t pre_time, uint16_t err_code)
{
  uint32_t ms = (uint32_t)ctlElapsed(pre_time);

  if (bspIsAborted())
  {
    reportStep(step, REPORT_INTERRUPTED, OK, ms);
    return CTL_ABORT;
  }
  reportStep(step, err_code == OK ? REPORT_OK : REPORT_FAIL, err_code, ms);
  return err_code == OK ? CTL_OK : CTL_FAIL;
}

// A version record's text as the transcript shows it (escaped).
static std::string ctlText(const char *p_field)
{
  char shown[CTL_SHOWN_MAX];

  utilEscapeText(shown, sizeof(shown), p_field, CTL_TEXT_MAX);
  return shown;
}

// ---- the reset lines --------------------------------------------------------------

static const char *ctlLineName(const ap_reset_t *p_reset)
{
  static const char *const names[]   = {"", "dtr", "rts", "dtr-rts"};
  static const char *const negated[] = {"", "!dtr", "!rts", "!dtr-rts"};

  return (p_reset->is_inverted ? negated : names)[p_reset->line];
}

// The levels (DTR, RTS) of one stage of a pulse, in the line's own sense:
// asserted is the board's reset held, unless inverted.
typedef struct
{
  bool dtr;
  bool rts;
} ctl_lines_t;

// The stages of a pulse, ended by the state the port's open leaves (both
// lines raised). One line: the reset held, then let go. The two-transistor
// circuit (RTS the reset, DTR the boot select, each active while its line
// is asserted and the other's is not): reset held, then let go with the
// boot select held (into the bootloader only), then neither.
static uint32_t ctlPulse(const ap_reset_t *p_reset, bool is_after, ctl_lines_t *p_stage)
{
  bool     on = !p_reset->is_inverted;
  uint32_t n  = 0;

  switch (p_reset->line)
  {
    case AP_LINE_DTR:
      p_stage[n++] = {on, true};
      p_stage[n++] = {!on, true};
      break;
    case AP_LINE_RTS:
      p_stage[n++] = {true, on};
      p_stage[n++] = {true, !on};
      break;
    default:
      p_stage[n++] = {!on, on};
      if (!is_after)
      {
        p_stage[n++] = {on, !on};
      }
      p_stage[n++] = {true, true};
      break;
  }
  return n;
}

ctl_res_t apControlReset(const arg_option_t *p_opt, bool is_after, uint32_t step, bool is_quiet)
{
  const ap_control_t *p_ctl    = &p_opt->control;
  const ap_reset_t   *p_reset  = is_after ? &p_ctl->after_reset : &p_ctl->reset;
  uint32_t            hold_ms  = p_ctl->reset_ms != 0 ? p_ctl->reset_ms : RESET_MS_DEFAULT;
  uint32_t            pre_time = ctlStepStart(step);
  ctl_lines_t         stages[3];
  uint32_t            count = ctlPulse(p_reset, is_after, stages);

  for (uint32_t i = 0; i < count && !bspIsAborted(); i++)
  {
    int err = apLinkSetLines(stages[i].dtr, stages[i].rts);
    if (err != 0)
    {
      fprintf(stderr, "--%s %s: the port did not take its modem lines (%s): the board was not reset%s\n",
              is_after ? "after-reset" : "reset", ctlLineName(p_reset), uartLinesErrorText(err),
              is_after ? ": power-cycle it to start the new firmware" : ", nothing was sent to it");
      reportStep(step, REPORT_FAIL, OK, (uint32_t)ctlElapsed(pre_time));
      return CTL_FAIL;
    }
    // Each stage is held; after the last the board is given as long to start.
    bspWaitAbort(hold_ms * 1000U);
  }
  if (!is_after && !bspIsAborted())
  {
    bootRestarted();
  }
  ctl_res_t res = ctlStepEnd(step, pre_time, OK);
  if (res == CTL_OK && !is_quiet)
  {
    printf("%s: %s, %u ms\n", is_after ? "after reset" : "reset      ", ctlLineName(p_reset), (unsigned)hold_ms);
  }
  return res;
}

// ---- the jump and the boot check -------------------------------------------------

ctl_res_t apControlStart(uint32_t step)
{
  uint32_t pre_time = ctlStepStart(step);
  uint16_t err_code = bootCmdSync(CTL_CMD_TIMEOUT_MS);
  bool     is_sent  = err_code == OK && !bspIsAborted();

  if (is_sent)
  {
    err_code = bootCmdFirmJump(CTL_CMD_TIMEOUT_MS);
    // Its OK could be another request's answer: in step, and settled.
    err_code = err_code == OK && !bootIsInStep() ? ERR_CMD_OUT_OF_STEP : err_code;
    err_code = err_code == OK ? bootSettle() : err_code;
  }
  ctl_res_t res = ctlStepEnd(step, pre_time, err_code);
  if (res == CTL_OK)
  {
    printf("firm jump  : OK, %dms\n", ctlElapsed(pre_time));
  }
  else if (res == CTL_FAIL)
  {
    if (!is_sent && err_code != ERR_CMD_OUT_OF_STEP)
    {
      fprintf(stderr, "read info before jump was not answered: jump was not sent\n");
    }
    else if (err_code != ERR_CMD_OUT_OF_STEP)
    {
      printf("firm jump  : Fail\n");
      printf("      err  : 0x%04X\n", err_code);
    }
    apErrTell(err_code);
  }
  return res;
}

// What the board said last while it was asked to show its firmware.
typedef struct
{
  uint16_t    err_code;  // of the last request, OK when it answered
  const char *p_mode;    // "bootloader", "firmware", nullptr: no answer
  bool        has_version;
  std::string version;  // as shown
} ctl_said_t;

// One round: read info until an answer or the time left, then in firmware
// mode its version record. True when the board runs p_expect's version.
static bool ctlAskStarted(const firm_ver_t *p_expect, uint32_t left_ms, ctl_said_t *p_said)
{
  boot_info_t info;
  firm_ver_t  ver;
  uint32_t    each     = left_ms < CTL_POLL_MS ? left_ms : CTL_POLL_MS;
  uint32_t    attempts = left_ms / (each + CTL_POLL_PAUSE_MS);

  // Its restart may have moved the board to another port of its address.
  apLinkCtl(CMD_UDP_CTL_FOLLOW_HOST, nullptr, 0);
  p_said->err_code = bootCmdAwaitInfo(&info, each, attempts > 0 ? attempts : 1, CTL_POLL_PAUSE_MS);
  if (p_said->err_code != OK)
  {
    return false;
  }
  p_said->p_mode      = info.mode == 0 ? "bootloader" : "firmware";
  p_said->has_version = false;
  if (info.mode == 0)
  {
    return false;
  }
  p_said->err_code = bootCmdFirmVersion(&ver, CTL_CMD_TIMEOUT_MS);
  if (p_said->err_code != OK || ver.magic_number != VERSION_MAGIC_NUMBER)
  {
    return false;
  }
  p_said->has_version = true;
  p_said->version     = ctlText(ver.version_str);
  return strncmp(ver.version_str, p_expect->version_str, CTL_TEXT_MAX) == 0;
}

// "boot check : Fail, ..." with what the board said last, on standard
// error what was seen and the code's hint for the run.
static void ctlTellBootFail(const firm_ver_t *p_expect, uint32_t seconds, const ctl_said_t *p_said, uint16_t code)
{
  std::string expect = ctlText(p_expect->version_str);

  if (p_said->p_mode == nullptr)
  {
    printf("boot check : Fail, no answer (0x%04X)\n", p_said->err_code);
    fprintf(stderr, "the board did not answer within %u s after it was told to start its firmware\n",
            (unsigned)seconds);
  }
  else if (p_said->p_mode[0] == 'b')
  {
    printf("boot check : Fail, bootloader mode\n");
    fprintf(stderr, "the board answered from its bootloader for %u s: it did not start the firmware %s\n",
            (unsigned)seconds, expect.c_str());
  }
  else if (!p_said->has_version)
  {
    printf("boot check : Fail, firmware mode, no version record (0x%04X)\n", p_said->err_code);
    fprintf(stderr, "the board runs a firmware that gave no version record: it cannot be told to be %s\n",
            expect.c_str());
  }
  else
  {
    printf("boot check : Fail, firmware mode, %s\n", p_said->version.c_str());
    fprintf(stderr, "the board runs firmware %s, not %s: its bootloader started another image\n",
            p_said->version.c_str(), expect.c_str());
  }
  apErrTell(code);
}

ctl_res_t apControlBootCheck(const arg_option_t *p_opt, const firm_ver_t *p_expect, uint32_t step)
{
  uint32_t   seconds  = p_opt->control.confirm_boot_s;
  uint32_t   total_ms = seconds * 1000U;
  uint32_t   pre_time = ctlStepStart(step);
  ctl_said_t said     = {ERR_CMD_RX_TIMEOUT, nullptr, false, ""};
  bool       is_run   = false;
  uint16_t   err_code;

  // A silence from here on is the new firmware's: its hints say so.
  apErrSetStarting();

  while (!is_run && !bspIsAborted() && millis() - pre_time < total_ms)
  {
    is_run = ctlAskStarted(p_expect, total_ms - (millis() - pre_time), &said);
    if (!is_run && said.err_code == OK)
    {
      bspWaitAbort(CTL_POLL_PAUSE_MS * 1000U);  // answered, not yet (or not) the firmware
    }
  }
  // Its answers proven in step: after a time-out one may still come.
  err_code = is_run ? bootSettle() : (said.p_mode == nullptr ? ERR_CMD_RX_TIMEOUT : ERR_BOOT_JUMP_TO_FW);
  // Over UDP the port its firmware answered from, which the check followed.
  char peer[CMD_UDP_PEER_MAX];
  bool has_peer = said.p_mode != nullptr && apLinkPeer(peer, sizeof(peer));
  reportSetBootCheck(is_run && err_code == OK, said.p_mode, said.has_version ? said.version.c_str() : nullptr,
                     has_peer ? peer : nullptr, (uint32_t)ctlElapsed(pre_time));
  ctl_res_t res = ctlStepEnd(step, pre_time, err_code);
  if (res == CTL_OK)
  {
    printf("boot check : OK, %s, %d ms\n", said.version.c_str(), ctlElapsed(pre_time));
  }
  else if (res == CTL_FAIL && err_code == ERR_CMD_OUT_OF_STEP)
  {
    printf("boot check : Fail, answers out of step\n");
    apErrTell(err_code);
  }
  else if (res == CTL_FAIL)
  {
    ctlTellBootFail(p_expect, seconds, &said, err_code);
  }
  return res;
}

// ---- the dry run ---------------------------------------------------------------------

ctl_res_t apControlRangeCheck(const arg_option_t *p_opt, uint32_t addr, uint32_t length, uint32_t step)
{
  uint32_t pre_time = ctlStepStart(step);
  uint32_t last     = addr + length - 1;
  uint8_t  byte;
  uint16_t err_code = bootCmdFirmRead(last, &byte, 1, apReadTimeout(p_opt));

  err_code      = err_code == OK ? bootSettle() : err_code;
  ctl_res_t res = ctlStepEnd(step, pre_time, err_code);
  if (res == CTL_OK)
  {
    printf("range check: OK, 0x%08X to 0x%08X, %d ms\n", (unsigned)addr, (unsigned)last, ctlElapsed(pre_time));
  }
  else if (res == CTL_FAIL)
  {
    printf("range check: Fail, 0x%04X\n", err_code);
    if (err_code == ERR_BOOT_WRONG_RANGE)
    {
      fprintf(stderr, "the board's firmware area does not reach 0x%08X: 0x%08X to 0x%08X would not fit\n",
              (unsigned)last, (unsigned)addr, (unsigned)last);
    }
    apErrTell(err_code);
  }
  return res;
}

void apControlDryLine(uint32_t erase_len, uint32_t write_len, bool is_start)
{
  std::string line;
  char        part[128];

  if (erase_len > 0)
  {
    snprintf(part, sizeof(part), "erase 0x%08X to 0x%08X", 0u, (unsigned)(erase_len - 1));
    line += part;
  }
  if (write_len > 0)
  {
    snprintf(part, sizeof(part), ", write %u bytes at 0x%08X and the tag at 0x%08X, verify and update",
             (unsigned)write_len, (unsigned)BOOT_SIZE_TAG, 0u);
    line += part;
  }
  if (is_start)
  {
    line += line.empty() ? "start the firmware the board holds (jump)" : ", then start it";
  }
  printf("dry run    : would %s; nothing was %s\n", line.empty() ? "change nothing" : line.c_str(),
         erase_len > 0 ? "erased or written" : "sent to change the board");
  reportSetDryRun(0, erase_len, BOOT_SIZE_TAG, write_len, is_start);
}

// ---- the jobs ------------------------------------------------------------------------

bool apControlCheckCompare(const arg_option_t *p_opt)
{
  if (p_opt->control.confirm_boot_s == 0 || p_opt->control.is_jump)
  {
    return true;
  }
  apRefuse("--confirm-boot waits for the firmware a start brings up: with --compare, give --jump: no job runs");
  return false;
}

// A job of this module: its options, the step it stopped in.
typedef struct
{
  const arg_option_t *p_opt;
  const char         *p_title;  // "Jump", "Erase"
  uint32_t            mode;     // read info's answer
  int                 stop_step;
  bool                is_erase_sent;
} ctl_t;

// A step's result as the job takes it, remembering where an interrupt came.
static bool ctlGoOn(ctl_t *p_ctl, ctl_res_t res, uint32_t step)
{
  if (res == CTL_ABORT)
  {
    p_ctl->stop_step = (int)step;
  }
  return res == CTL_OK;
}

static ctl_res_t ctlReadInfo(ctl_t *p_ctl)
{
  boot_info_t info;
  uint32_t    pre_time = ctlStepStart(REPORT_DOWN_READ_INFO);
  uint16_t    err_code;

  printf("\n## Read Info \n##\n");
  err_code      = apLinkReadInfo(&info, CTL_CMD_TIMEOUT_MS);
  ctl_res_t res = ctlStepEnd(REPORT_DOWN_READ_INFO, pre_time, err_code);
  if (res == CTL_FAIL)
  {
    printf("Fail : 0x%04X\n", err_code);
    apErrTell(err_code);
  }
  if (res != CTL_OK)
  {
    return res;
  }
  p_ctl->mode = info.mode;
  printf(info.mode == 0 ? "bootloader mode\n" : "firmware mode\n");
  reportSetDeviceMode(info.mode == 0 ? "bootloader" : "firmware");
  apLinkCtl(CMD_UDP_CTL_SHOW_IP, nullptr, 0);
  return CTL_OK;
}

// The records of the bootloader and of the firmware it holds, shown as a
// download shows them; p_firm takes the firmware's.
static ctl_res_t ctlReadVersion(firm_ver_t *p_firm)
{
  boot_version_t ver;
  uint32_t       pre_time = ctlStepStart(REPORT_DOWN_READ_VERSION);
  uint16_t       err_code;

  printf("\n## Read Version \n##\n");
  err_code      = bootCmdReadVersion(&ver, CTL_CMD_TIMEOUT_MS);
  ctl_res_t res = ctlStepEnd(REPORT_DOWN_READ_VERSION, pre_time, err_code);
  if (res == CTL_FAIL)
  {
    printf("bootCmdReadVersion() : fail 0x%04X\n", err_code);
    apErrTell(err_code);
  }
  if (res != CTL_OK)
  {
    return res;
  }
  std::string text[4] = {ctlText(ver.boot.name_str), ctlText(ver.firm.name_str), ctlText(ver.boot.version_str),
                         ctlText(ver.firm.version_str)};
  printf("boot   name: %s\n", text[0].c_str());
  printf("firm   name: %s\n", text[1].c_str());
  printf("boot   ver : %s\n", text[2].c_str());
  printf("firm   ver : %s\n", text[3].c_str());
  reportSetDeviceVersion(text[0].c_str(), text[2].c_str(), text[1].c_str(), text[3].c_str());
  printf("OK %d ms\n", ctlElapsed(pre_time));
  *p_firm = ver.firm;
  return CTL_OK;
}

// The title line, the port, the link, the reset line and read info.
static bool ctlBegin(ctl_t *p_ctl)
{
  const arg_option_t *p_opt = p_ctl->p_opt;

  printf("\n[ %s Begin.. ]\n", p_ctl->p_title);
  reportSetControl(&p_opt->control);
  if ((p_opt->arg_bits & ARG_OPTION_PORT) == 0)
  {
    printf("-p port empty\n");
    return false;
  }
  if (bspIsAborted())
  {
    return false;
  }
  if (!apLinkOpen(p_opt))
  {
    printf("bootInit() Fail\n");
    return false;
  }
  if (p_opt->control.reset.line != AP_LINE_NONE &&
      !ctlGoOn(p_ctl, apControlReset(p_opt, false, REPORT_DOWN_RESET, false), REPORT_DOWN_RESET))
  {
    return false;
  }
  return ctlGoOn(p_ctl, ctlReadInfo(p_ctl), REPORT_DOWN_READ_INFO);
}

// Says where an interrupt stopped the job and what the board was left with.
static void ctlTellEnd(const ctl_t *p_ctl, bool is_ok)
{
  if (bspIsAborted())
  {
    const char *p_how = apErrStopName(bspAbortSignal());
    if (p_ctl->stop_step < 0)
    {
      fprintf(stderr, "interrupted by %s before the board was reached\n", p_how);
    }
    else
    {
      std::string step = reportStepName(REPORT_JOB_JUMP, (uint32_t)p_ctl->stop_step);
      for (char &ch : step)
      {
        ch = ch == '_' ? ' ' : ch;
      }
      fprintf(stderr, "interrupted by %s in the %s\n", p_how, step.c_str());
    }
  }
  if (!is_ok && p_ctl->p_title[0] == 'E' && p_ctl->is_erase_sent)
  {
    fprintf(stderr, "the erase was asked for: the firmware area may be incomplete: the board may hold no image "
                    "it can start\n");
  }
}

static bool ctlJumpRun(ctl_t *p_ctl)
{
  const arg_option_t *p_opt = p_ctl->p_opt;
  firm_ver_t          firm;

  if (!ctlBegin(p_ctl))
  {
    return false;
  }
  if (!ctlGoOn(p_ctl, ctlReadVersion(&firm), REPORT_DOWN_READ_VERSION))
  {
    return false;
  }
  printf("\n");
  if (p_ctl->mode != 0)
  {
    // Nothing to start: its answers are the run's last.
    if (bootSettle() != OK)
    {
      apErrTell(ERR_CMD_OUT_OF_STEP);
      return false;
    }
    printf("firm jump  : not sent: the board runs its firmware\n");
    return true;
  }
  if (p_opt->control.confirm_boot_s != 0 && firm.magic_number != VERSION_MAGIC_NUMBER)
  {
    fprintf(stderr, "--confirm-boot: the bootloader gives no version record of the firmware it holds: its start "
                    "could not be told from another's: the jump is not sent\n");
    return false;
  }
  if (p_opt->control.is_dry_run)
  {
    if (bootSettle() != OK)
    {
      apErrTell(ERR_CMD_OUT_OF_STEP);
      return false;
    }
    apControlDryLine(0, 0, true);
    return true;
  }
  if (!ctlGoOn(p_ctl, apControlStart(REPORT_DOWN_JUMP), REPORT_DOWN_JUMP))
  {
    return false;
  }
  if (p_opt->control.confirm_boot_s != 0)
  {
    printf("\n[ Wait, Reset Booting.. ]\n");
    return ctlGoOn(p_ctl, apControlBootCheck(p_opt, &firm, REPORT_DOWN_BOOT_CHECK), REPORT_DOWN_BOOT_CHECK);
  }
  return true;
}

bool apControlJump(const arg_option_t *p_opt)
{
  ctl_t ctl = {p_opt, "Jump", 0, -1, false};
  bool  ok  = ctlJumpRun(&ctl);

  apLinkNotePeer();
  ctlTellEnd(&ctl, ok);
  if (!bspIsAborted())
  {
    printf("\n[ Jump End.. ]");
  }
  return ok;
}

// What an erase clears: the range given, or the tag block and the image
// the board's tag names (only the tag block when it names none).
static ctl_res_t ctlEraseRange(ctl_t *p_ctl, uint32_t *p_len)
{
  firm_tag_t tag;
  uint32_t   pre_time;
  uint16_t   err_code;

  if (p_ctl->p_opt->control.erase_len != 0)
  {
    *p_len = p_ctl->p_opt->control.erase_len;
    return CTL_OK;
  }
  pre_time = ctlStepStart(REPORT_DOWN_READ_TAG);
  printf("\n## Read Tag \n##\n");
  err_code      = apReadTag(p_ctl->p_opt, &tag);
  ctl_res_t res = ctlStepEnd(REPORT_DOWN_READ_TAG, pre_time, err_code);
  if (res == CTL_FAIL)
  {
    printf("Fail : 0x%04X\n", err_code);
    apErrTell(err_code);
  }
  if (res != CTL_OK)
  {
    return res;
  }
  apReadShowTag(&tag);
  reportSetTag(tag.magic_number == TAG_MAGIC_NUMBER, tag.fw_addr, tag.fw_size, tag.fw_crc);
  printf("OK %d ms\n", ctlElapsed(pre_time));
  *p_len = BOOT_SIZE_TAG;
  if (apReadTagValid(&tag))
  {
    *p_len = BOOT_SIZE_TAG + tag.fw_size;
  }
  else
  {
    apWarn("the board's tag names no image: only the tag block (0x00000000 to 0x%08X) is erased; "
           "--erase-len N erases N bytes from address 0\n",
           (unsigned)(BOOT_SIZE_TAG - 1));
  }
  return CTL_OK;
}

// Begin, erase and end: the download's own session, without an image.
static bool ctlEraseArea(ctl_t *p_ctl, uint32_t length)
{
  boot_begin_t begin    = {};
  uint32_t     pre_time = ctlStepStart(REPORT_DOWN_BEGIN);
  uint16_t     err_code;
  ctl_res_t    res;

  begin.fw_size = length - BOOT_SIZE_TAG;
  printf("\n## Begin \n##\n");
  err_code = bootCmdFirmBegin(&begin, CTL_CMD_TIMEOUT_MS);
  if ((res = ctlStepEnd(REPORT_DOWN_BEGIN, pre_time, err_code)) != CTL_OK)
  {
    if (res == CTL_FAIL)
    {
      printf("bootCmdFirmBegin() : fail 0x%04X\n", err_code);
      apErrTell(err_code);
    }
    return ctlGoOn(p_ctl, res, REPORT_DOWN_BEGIN);
  }
  printf("OK %d ms\n\n", ctlElapsed(pre_time));
  printf("firm erase : ");
  p_ctl->is_erase_sent = true;
  pre_time             = ctlStepStart(REPORT_DOWN_ERASE);
  err_code             = bootCmdFirmErase(0, length, CTL_ERASE_TIMEOUT_MS);
  if ((res = ctlStepEnd(REPORT_DOWN_ERASE, pre_time, err_code)) == CTL_FAIL)
  {
    printf("Fail, 0x%04X\n", err_code);
    apErrTell(err_code);
  }
  if (res != CTL_OK)
  {
    return ctlGoOn(p_ctl, res, REPORT_DOWN_ERASE);
  }
  printf("OK, %d ms\n", ctlElapsed(pre_time));
  reportSetArea(REPORT_AREA_INCOMPLETE);
  reportSetErased(0, length);
  // Ends the session; its answer is optional.
  pre_time = ctlStepStart(REPORT_DOWN_END);
  if (ctlStepEnd(REPORT_DOWN_END, pre_time, bootCmdFirmEnd(CTL_END_TIMEOUT_MS)) == CTL_ABORT)
  {
    return ctlGoOn(p_ctl, CTL_ABORT, REPORT_DOWN_END);
  }
  // The erase's OK is the claim: its answers must be in step.
  if (bootSettle() != OK)
  {
    apErrTell(ERR_CMD_OUT_OF_STEP);
    return false;
  }
  fprintf(stderr, "the board's firmware area is erased from 0x00000000 to 0x%08X: it holds no image until a "
                  "download\n",
          (unsigned)(length - 1));
  return true;
}

static bool ctlEraseRun(ctl_t *p_ctl)
{
  uint32_t length = 0;

  if (!ctlBegin(p_ctl) || !ctlGoOn(p_ctl, ctlEraseRange(p_ctl, &length), REPORT_DOWN_READ_TAG))
  {
    return false;
  }
  if (p_ctl->p_opt->control.is_dry_run)
  {
    printf("\n");
    if (!ctlGoOn(p_ctl, apControlRangeCheck(p_ctl->p_opt, 0, length, REPORT_DOWN_RANGE_CHECK),
                 REPORT_DOWN_RANGE_CHECK))
    {
      return false;
    }
    apControlDryLine(length, 0, false);
    return true;
  }
  return ctlEraseArea(p_ctl, length);
}

bool apControlErase(const arg_option_t *p_opt)
{
  ctl_t ctl = {p_opt, "Erase", 0, -1, false};
  bool  ok  = ctlEraseRun(&ctl);

  apLinkNotePeer();
  ctlTellEnd(&ctl, ok);
  if (!bspIsAborted())
  {
    printf("\n[ Erase End.. ]");
  }
  return ok;
}
