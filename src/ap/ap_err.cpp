#include "ap_err.h"

#include <stdio.h>

#include "err_code.h"

// clang-format off
#define AP_ERR_ROW(code, hint) {code, #code, hint}
// clang-format on

// One row per code of err_code.h but OK; the names are the macros' own.
static const ap_err_row_t ap_err_tbl[] = {
  AP_ERR_ROW(ERR_MEMORY, "the board ran out of memory: power-cycle it and try again"),
  AP_ERR_ROW(ERR_FULL, "the board's buffer was full: try again; if it repeats, power-cycle the board"),
  AP_ERR_ROW(ERR_EMPTY, "the board had nothing to give: try again; if it repeats, power-cycle the board"),
  AP_ERR_ROW(ERR_NULL, "the board reported an internal fault: power-cycle it and try again"),
  AP_ERR_ROW(ERR_INVAILD_INDEX,
             "the board refused an index out of its range: check that its bootloader belongs to this tool"),
  AP_ERR_ROW(ERR_BOOT_WRONG_CMD,
             "the bootloader does not know the command: check that the board runs this tool's bootloader"),
  AP_ERR_ROW(ERR_BOOT_LED, "the bootloader reported an LED fault: power-cycle the board and try again"),
  AP_ERR_ROW(ERR_BOOT_FLASH_ERASE,
             "the board could not erase its flash: power-cycle it and flash again; if it repeats, its flash "
             "may be protected or worn"),
  AP_ERR_ROW(ERR_BOOT_WRONG_RANGE,
             "the image does not fit the board's firmware area: check that -f names this board's image"),
  AP_ERR_ROW(ERR_BOOT_FLASH_WRITE,
             "the board could not write its flash: flash again; if it repeats, its flash may be protected or worn"),
  AP_ERR_ROW(ERR_BOOT_BUF_OVF, "the board's buffer overflowed: flash again; if it repeats, use a lower -b"),
  AP_ERR_ROW(ERR_BOOT_INVALID_FW, "the board found no valid firmware in its area: flash again"),
  AP_ERR_ROW(ERR_BOOT_FW_CRC,
             "the board computed another CRC for the image it received: flash again; if it repeats, check the line"),
  AP_ERR_ROW(ERR_BOOT_JUMP_TO_FW,
             "the bootloader could not start the firmware: check that -f names this board's image, then flash again"),
  AP_ERR_ROW(ERR_CMD_MAX_LENGTH,
             "an answer announced more than 2048 bytes: noise or another protocol on the line: check -b and the "
             "cable"),
  AP_ERR_ROW(ERR_CMD_CHECKSUM, "an answer arrived damaged (bad checksum): check -b, the cable and its length"),
  AP_ERR_ROW(ERR_CMD_RX_TIMEOUT,
             "no answer: check -p, -b (19200 when not given) and that the board is in its bootloader (with -m "
             "audio: running its audio firmware)"),
  AP_ERR_ROW(ERR_CMD_RX_LENGTH,
             "an answer was not of the length its request expects: check that the board speaks this tool's "
             "protocol"),
  AP_ERR_ROW(ERR_CMD_OUT_OF_STEP,
             "the board's answers were out of step with the requests (it sent one too many, or one too late): "
             "its state is unknown, download the image again"),
  AP_ERR_ROW(ERR_CMD_MANY_BOARDS,
             "more than one board answered the broadcast (listed above): nothing more was sent to any: name one "
             "with -p"),
};

#define AP_ERR_COUNT (sizeof(ap_err_tbl) / sizeof(ap_err_tbl[0]))

const ap_err_row_t *apErrTable(uint32_t *p_count)
{
  *p_count = AP_ERR_COUNT;
  return ap_err_tbl;
}

static const ap_err_row_t *apErrFind(uint16_t code)
{
  for (const ap_err_row_t &row : ap_err_tbl)
  {
    if (row.code == code)
    {
      return &row;
    }
  }
  return nullptr;
}

const char *apErrName(uint16_t code)
{
  const ap_err_row_t *p_row = apErrFind(code);

  return p_row != nullptr ? p_row->name : nullptr;
}

const char *apErrHint(uint16_t code)
{
  const ap_err_row_t *p_row = apErrFind(code);

  return p_row != nullptr ? p_row->hint : nullptr;
}

void apErrTell(uint16_t code)
{
  const ap_err_row_t *p_row = apErrFind(code);

  if (code == OK)
  {
    return;
  }
  if (p_row == nullptr)
  {
    fprintf(stderr, "0x%04X: not a code of this tool's protocol: see the board's own documentation\n",
            (unsigned)code);
    return;
  }
  fprintf(stderr, "0x%04X %s: %s\n", (unsigned)code, p_row->name, p_row->hint);
}

const char *apErrStopName(int sig)
{
  switch (sig)
  {
    case 1:
      return "a hang-up (SIGHUP)";
    case 2:
      return "Ctrl-C";
    case 15:
      return "SIGTERM";
    default:
      return "a stop request";
  }
}
