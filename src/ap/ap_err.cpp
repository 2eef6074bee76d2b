#include "ap_err.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "err_code.h"

// clang-format off
#define AP_ERR_ROW(code, hint) {code, #code, hint}
// clang-format on

// One row per code of err_code.h but OK; the names are the macros' own.
// A word in braces stands for what the run has (apErrWord): {again} is
// "flash again" in a download and "stream again" in a stream, {reach} names
// -p and -b over serial and the network over UDP, and so on.
static const ap_err_row_t ap_err_tbl[] = {
  AP_ERR_ROW(ERR_MEMORY, "the board ran out of memory: power-cycle it and try again"),
  AP_ERR_ROW(ERR_FULL, "the board's buffer was full: try again; if it repeats, power-cycle the board"),
  AP_ERR_ROW(ERR_EMPTY, "the board had nothing to give: try again; if it repeats, power-cycle the board"),
  AP_ERR_ROW(ERR_NULL, "the board reported an internal fault: power-cycle it and try again"),
  AP_ERR_ROW(ERR_INVAILD_INDEX, "the board refused an index out of its range: check that its {fw} belongs to this tool"),
  AP_ERR_ROW(ERR_BOOT_WRONG_CMD, "{the_fw} does not know the command: check that the board runs this tool's {fw}"),
  AP_ERR_ROW(ERR_BOOT_LED, "{the_fw} reported an LED fault: power-cycle the board and try again"),
  AP_ERR_ROW(ERR_BOOT_FLASH_ERASE,
             "the board could not erase its flash: power-cycle it and {again}; if it repeats, its flash may be "
             "protected or worn"),
  AP_ERR_ROW(ERR_BOOT_WRONG_RANGE, "{range}"),
  AP_ERR_ROW(ERR_BOOT_FLASH_WRITE,
             "the board could not write its flash: {again}; if it repeats, its flash may be protected or worn"),
  AP_ERR_ROW(ERR_BOOT_BUF_OVF, "the board's buffer overflowed: {again}; if it repeats, {slower}"),
  AP_ERR_ROW(ERR_BOOT_INVALID_FW, "the board found no valid firmware in its area: {new_fw}"),
  AP_ERR_ROW(ERR_BOOT_FW_CRC,
             "the board computed another CRC for {crc_of}: {again}; if it repeats, check {carrier_to}"),
  AP_ERR_ROW(ERR_BOOT_JUMP_TO_FW, "{jump}"),
  AP_ERR_ROW(ERR_CMD_MAX_LENGTH, "an answer announced more than 2048 bytes: {overlong}"),
  AP_ERR_ROW(ERR_CMD_CHECKSUM, "an answer arrived damaged (bad checksum): {damaged}"),
  AP_ERR_ROW(ERR_CMD_RX_TIMEOUT, "no answer: {no_answer}"),
  AP_ERR_ROW(ERR_CMD_RX_LENGTH,
             "an answer was not of the length its request expects: check that the board speaks this tool's "
             "protocol"),
  AP_ERR_ROW(ERR_CMD_OUT_OF_STEP,
             "the board's answers were out of step with the requests (it sent one too many, or one too late): "
             "{out_of_step}"),
  AP_ERR_ROW(ERR_CMD_MANY_BOARDS,
             "more than one board answered the broadcast (listed above): nothing more was sent to any: {name_one}"),
};

// Follows the table when a row is added or removed. It works only on the array itself: on a
// pointer to the rows, sizeof would give the pointer's size.
#define AP_ERR_COUNT (sizeof(ap_err_tbl) / sizeof(ap_err_tbl[0]))

// The run hints are told in; its texts are kept here.
typedef struct
{
  ap_err_run_t run;
  std::string  board;
  bool         is_starting;  // apErrSetStarting
} ap_err_node_t;

static ap_err_node_t ap_err_node = {{AP_ERR_JOB_DOWNLOAD, false, false, nullptr, nullptr, false, false}, "", false};

void apErrSetRun(const ap_err_run_t *p_run)
{
  ap_err_node.run         = *p_run;
  ap_err_node.board       = p_run->p_board != nullptr ? p_run->p_board : "";
  ap_err_node.run.p_board = nullptr;
  ap_err_node.is_starting = false;
}

void apErrSetStarting(void)
{
  ap_err_node.is_starting = true;
}

void apErrSetLink(bool is_udp, const char *p_board)
{
  ap_err_node.run.is_udp = is_udp;
  ap_err_node.run.peer   = nullptr;
  ap_err_node.board      = p_board != nullptr ? p_board : "";
}

// The UDP board as a hint names it: the one that answered, the one -p or
// the list names, or none (a broadcast nobody answered).
static std::string apErrBoard(const ap_err_run_t *p_run, const std::string &named)
{
  char peer[64];

  if (p_run->peer != nullptr && p_run->peer(peer, sizeof(peer)) && peer[0] != 0)
  {
    return peer;
  }
  return named;
}

// What the word in braces says in the run (is_starting: apErrSetStarting).
static std::string apErrWord(const ap_err_run_t *p_run, const std::string &named, bool is_starting,
                             const std::string &word)
{
  // A dry run writes nothing: what it has to redo is the dry run.
  bool        is_down   = p_run->job == AP_ERR_JOB_DOWNLOAD && !p_run->is_dry_run;
  bool        is_erase  = (p_run->job == AP_ERR_JOB_ERASE || p_run->job == AP_ERR_JOB_ERASE_LEN) && !p_run->is_dry_run;
  bool        is_stream = p_run->job == AP_ERR_JOB_STREAM;
  std::string board     = apErrBoard(p_run, named);
  std::string to_board  = board.empty() ? "the network" : "the network to " + board;

  if (word == "again")
  {
    return is_down ? "flash again" : (is_stream ? "stream again" : (is_erase ? "erase again" : "try again"));
  }
  if (word == "fw")
  {
    return is_stream ? "audio firmware" : "bootloader";
  }
  if (word == "the_fw")
  {
    return is_stream ? "the board's firmware" : "the bootloader";
  }
  if (word == "runs")
  {
    return is_stream ? "runs its audio firmware" : "is in its bootloader";
  }
  if (word == "range")
  {
    switch (p_run->job)
    {
      case AP_ERR_JOB_DOWNLOAD:
        return "the image does not fit the board's firmware area: check that -f names this board's image";
      case AP_ERR_JOB_COMPARE:
        return "the image does not fit the board's firmware area: check that --compare names this board's image";
      case AP_ERR_JOB_READ:
        return "the range the board's tag names lies outside its firmware area: the tag is not to be trusted";
      case AP_ERR_JOB_READ_RAW:
        return "the range asked for lies outside the board's firmware area: check START and LEN of --read-raw";
      case AP_ERR_JOB_ERASE:
        return "the image the board's tag names does not fit its firmware area: the tag is not to be trusted";
      case AP_ERR_JOB_ERASE_LEN:
        return "the range asked for lies outside the board's firmware area: check N of --erase-len";
      default:
        return "the board refused a range outside its firmware area: check that it runs this tool's " +
               apErrWord(p_run, named, is_starting, "fw");
    }
  }
  if (word == "slower")
  {
    return p_run->is_udp ? "power-cycle the board" : "use a lower -b";
  }
  if (word == "new_fw")
  {
    return is_down ? "flash again" : (is_stream ? "check that it runs this tool's audio firmware" : "it holds no image");
  }
  if (word == "crc_of")
  {
    return is_down ? "the image it received" : "what it was asked for";
  }
  if (word == "carrier_to")
  {
    return p_run->is_udp ? to_board : "the line";
  }
  if (word == "jump")
  {
    if (is_stream)
    {
      return "the board could not start a firmware: check that it runs this tool's audio firmware";
    }
    return std::string("the bootloader could not start the firmware: ") +
           (is_down ? "check that -f names this board's image, then flash again" : "the image it holds does not start");
  }
  if (word == "overlong")
  {
    return p_run->is_udp ? "another protocol on the network: check that " + (board.empty() ? "the board" : board) +
                             " is a board of this tool"
                         : "noise or another protocol on the line: check -b and the cable";
  }
  if (word == "damaged")
  {
    return p_run->is_udp ? "check " + to_board : "check -b, the cable and its length";
  }
  if (word == "no_answer" && is_starting)
  {
    return std::string("the board was told to start its firmware: it may still be starting (give "
                       "--confirm-boot=SECONDS more), or its firmware does not run: power-cycle it") +
           (is_down ? "; if it stays silent, flash again" : "");
  }
  if (word == "no_answer")
  {
    return apErrWord(p_run, named, is_starting, "reach") + " and that the board " +
           apErrWord(p_run, named, is_starting, "runs");
  }
  if (word == "reach")
  {
    std::string port = p_run->in_boards ? "the board's name in --boards" : "-p";
    // A slot's port is the one that came: the board in it is what to check.
    if (p_run->in_watch)
    {
      return "check that the board sits in its slot, -b (19200 when not given)";
    }
    if (!p_run->is_udp)
    {
      return "check " + port + ", -b (19200 when not given)";
    }
    if (p_run->in_boards)
    {
      return "check " + port + ", the network to it";
    }
    if (board.empty())
    {
      return "check that the board is on this machine's network";
    }
    return "check -p (" + board + "), the network to it";
  }
  if (word == "name_one")
  {
    return p_run->in_boards ? "name each board in --boards" : "name one with -p";
  }
  if (word == "out_of_step")
  {
    if (p_run->is_dry_run)
    {
      return "nothing was changed on the board: try again";
    }
    if (is_erase)
    {
      return "the state of its firmware area is unknown: erase again";
    }
    if (p_run->job == AP_ERR_JOB_JUMP)
    {
      return "whether the board was told to start is unknown: try again";
    }
    return is_down ? "its state is unknown, download the image again"
                   : (is_stream ? "stream again" : "what was read is not to be trusted: try again");
  }
  return "{" + word + "}";
}

static std::string apErrRender(const ap_err_run_t *p_run, const std::string &named, bool is_starting,
                               const char *p_tmpl)
{
  std::string text;

  for (const char *p = p_tmpl; *p != 0; p++)
  {
    const char *p_end = *p == '{' ? strchr(p, '}') : nullptr;
    if (p_end == nullptr)
    {
      text += *p;
      continue;
    }
    text += apErrWord(p_run, named, is_starting, std::string(p + 1, (size_t)(p_end - p - 1)));
    p = p_end;
  }
  return text;
}

const ap_err_row_t *apErrTable(uint32_t *p_count)
{
  static std::vector<std::string>  hints;
  static std::vector<ap_err_row_t> rows;
  const ap_err_run_t               serial_download = {AP_ERR_JOB_DOWNLOAD, false, false, nullptr, nullptr, false};

  if (rows.empty())
  {
    for (const ap_err_row_t &row : ap_err_tbl)
    {
      hints.push_back(apErrRender(&serial_download, "", false, row.hint));
    }
    for (size_t i = 0; i < AP_ERR_COUNT; i++)
    {
      rows.push_back({ap_err_tbl[i].code, ap_err_tbl[i].name, hints[i].c_str()});
    }
  }
  *p_count = AP_ERR_COUNT;
  return rows.data();
}

static const ap_err_row_t *apErrFind(uint16_t code)
{
  // Bound by reference so that the address returned below points into the static table; a by-value
  // copy would leave the caller with a dangling pointer. If two rows shared a code, the first
  // would win.
  for (const ap_err_row_t &row : ap_err_tbl)
  {
    if (row.code == code)
    {
      return &row;
    }
  }
  return nullptr;
}

// Returns nullptr for a code without a row, which includes OK, so test the result before printing
// it.
const char *apErrName(uint16_t code)
{
  const ap_err_row_t *p_row = apErrFind(code);

  return p_row != nullptr ? p_row->name : nullptr;
}

std::string apErrHint(uint16_t code)
{
  const ap_err_row_t *p_row = apErrFind(code);

  return code == OK || p_row == nullptr
           ? ""
           : apErrRender(&ap_err_node.run, ap_err_node.board, ap_err_node.is_starting, p_row->hint);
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
  fprintf(stderr, "0x%04X %s: %s\n", (unsigned)code, p_row->name, apErrHint(code).c_str());
}

const char *apErrCarrier(void)
{
  return ap_err_node.run.is_udp ? "the network" : "the line";
}

std::string apErrCarrierCheck(void)
{
  std::string board = apErrBoard(&ap_err_node.run, ap_err_node.board);

  if (!ap_err_node.run.is_udp)
  {
    return "-b and the cable";
  }
  return board.empty() ? "the network" : "the network to " + board;
}

// Gives a phrase to be set inside a sentence. Unlike apErrName it never returns nullptr, since
// unlisted signals get a general wording.
const char *apErrStopName(int sig)
{
  switch (sig)
  {
    case 1:
      return "a hang-up (SIGHUP)";
    // Signal 2 is SIGINT, which a terminal raises on Ctrl-C.
    case 2:
      return "Ctrl-C";
    case 15:
      return "SIGTERM";
    default:
      return "a stop request";
  }
}
