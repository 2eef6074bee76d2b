/*
 * Runs a line-oriented command shell over a uart channel: each received byte edits a line, and
 * Enter splits that line into words and calls the handler registered for the first one. cliMain
 * polls the channel and hands one byte at a time to cliUpdate, whose state machine separates plain
 * input from multi-byte key sequences. Everything lives in the single static cli_node, including
 * the command table, the history ring and the argument record that handlers receive. Call cliInit
 * before cliOpen, then cliMain repeatedly; handlers run inside that call, so a long one can use
 * cliKeepLoop to notice a key.
 */
#include "cli.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "uart.h"

#define CLI_SEPARATORS " \f\n\r\t\v"

static cli_t cli_node;

// A byte that cliKeepLoop has already seen waiting. On the COM channel the
// poll is the read, so polling again would drop it; it is read from the
// driver without a second poll.
static bool cli_rx_pending = false;

static void    cliUpdate(cli_t *p_cli, uint8_t rx_data);
static void    cliLineClean(cli_t *p_cli);
static void    cliLineAdd(cli_t *p_cli);
static void    cliLineChange(cli_t *p_cli, int8_t key_up);
static bool    cliParseArgs(cli_t *p_cli);
static bool    cliRunCmd(cli_t *p_cli);
static void    cliShowPrompt(cli_t *p_cli);
static void    cliToUpper(char *str);
static int32_t cliArgsGetData(uint8_t index);
static float   cliArgsGetFloat(uint8_t index);
static char   *cliArgsGetStr(uint8_t index);
static bool    cliArgsIsStr(uint8_t index, const char *p_str);

bool cliInit(void)
{
  cli_node.is_open = false;
  cli_node.is_log  = false;
  cli_node.state   = CLI_RX_IDLE;
  cli_rx_pending   = false;

  cli_node.hist_line_new   = false;
  cli_node.hist_line_i     = 0;
  cli_node.hist_line_last  = 0;
  cli_node.hist_line_count = 0;

  cli_node.cmd_args.getData  = cliArgsGetData;
  cli_node.cmd_args.getFloat = cliArgsGetFloat;
  cli_node.cmd_args.getStr   = cliArgsGetStr;
  cli_node.cmd_args.isStr    = cliArgsIsStr;

  cliLineClean(&cli_node);

  // The table outlives a re-init; HELP is registered once, not once per init.
  for (uint16_t i = 0; i < cli_node.cmd_count; i++)
  {
    if (strcmp(cli_node.cmd_list[i].cmd_str, "HELP") == 0)
    {
      return true;
    }
  }
  cliAdd("help", cliShowList);
  return true;
}

// Any byte still marked as pending belonged to the channel used before, so the mark is dropped
// before the new channel is polled.
bool cliOpen(uint8_t ch, uint32_t baud)
{
  cli_node.ch      = ch;
  cli_node.baud    = baud;
  cli_rx_pending   = false;
  cli_node.is_open = uartOpen(ch, baud);
  return cli_node.is_open;
}

bool cliOpenLog(uint8_t ch, uint32_t baud)
{
  bool ret;

  cli_node.log_ch   = ch;
  cli_node.log_baud = baud;
  ret               = uartOpen(ch, baud);
  if (ret)
  {
    cli_node.is_log = true;
  }
  return ret;
}

// Only the log output stops; the uart channel itself stays open.
bool cliLogClose(void)
{
  cli_node.is_log = false;
  return true;
}

uint32_t cliAvailable(void)
{
  if (cli_rx_pending)
  {
    return 1;
  }
  return uartAvailable(cli_node.ch);
}

// Clears the mark first, so that the next cliAvailable polls the driver for a new byte.
uint8_t cliRead(void)
{
  cli_rx_pending = false;
  return uartRead(cli_node.ch);
}

// Handles at most one byte per call. A command started by that byte runs to its end before this
// returns.
bool cliMain(void)
{
  if (!cli_node.is_open)
  {
    return false;
  }
  if (cliAvailable() > 0)
  {
    cliUpdate(&cli_node, cliRead());
  }
  return true;
}

// True while no key has arrived. Once one has, this keeps returning false without polling until
// cliRead takes the byte; if the handler does not read it, the next cliMain feeds it to the line
// editor.
bool cliKeepLoop(void)
{
  if (cli_rx_pending)
  {
    return false;
  }
  cli_rx_pending = uartAvailable(cli_node.ch) > 0;
  return !cli_rx_pending;
}

// A byte already taken by cliKeepLoop counts as ready; without that test uartWait would sleep
// until a further byte came.
bool cliWait(uint32_t timeout_us)
{
  return cli_rx_pending || uartWait(cli_node.ch, timeout_us);
}

void cliPrintf(const char *fmt, ...)
{
  va_list args;
  int     len;

  va_start(args, fmt);
  len = vsnprintf(cli_node.print_buffer, sizeof(cli_node.print_buffer), fmt, args);
  va_end(args);

  if (len <= 0)
  {
    return;
  }
  // vsnprintf returns the length the full text would have had, even when it was cut, so the count
  // is limited before it goes to uartWrite.
  if (len > CLI_PRINT_BUF_MAX)
  {
    len = CLI_PRINT_BUF_MAX;
  }
  uartWrite(cli_node.ch, (uint8_t *)cli_node.print_buffer, (uint32_t)len);
}

static void cliWriteByte(cli_t *p_cli, uint8_t data)
{
  uartWrite(p_cli->ch, &data, 1);
}

static void cliLineClean(cli_t *p_cli)
{
  p_cli->line.count   = 0;
  p_cli->line.cursor  = 0;
  p_cli->line.buf_len = CLI_LINE_BUF_MAX - 1;
  p_cli->line.buf[0]  = 0;
}

static void cliShowPrompt(cli_t *p_cli)
{
  (void)p_cli;
  cliPrintf("\n\r");
  cliPrintf(CLI_PROMPT_STR);
}

static void cliKeyEnter(cli_t *p_cli)
{
  if (p_cli->line.count > 0)
  {
    // The history copy must come before cliParseArgs, which overwrites separators in the line with
    // terminators; stored later, "md 0x100 8" would come back as "md".
    cliLineAdd(p_cli);
    if (cliParseArgs(p_cli))
    {
      cliPrintf("\r\n");
      cliRunCmd(p_cli);
    }
  }
  // The argv pointers of the finished command point into this buffer, so a handler's arguments are
  // valid only until it returns.
  cliLineClean(p_cli);
  cliShowPrompt(p_cli);
}

// Removes the character left of the cursor. With "abcd" and the cursor at 2, the three bytes "cd"
// and terminator move down to index 1, leaving "acd" and the cursor at 1.
static void cliKeyBack(cli_t *p_cli)
{
  cli_line_t *p_line = &p_cli->line;

  if (p_line->cursor == 0 || p_line->count == 0)
  {
    return;
  }
  // The move includes the terminator after the last character.
  memmove(&p_line->buf[p_line->cursor - 1], &p_line->buf[p_line->cursor],
          p_line->count - p_line->cursor + 1);
  p_line->count--;
  p_line->cursor--;
  p_line->buf[p_line->count] = 0;
  // Steps back, blanks the character, steps back again and deletes that cell, which pulls the rest
  // of the line left on the terminal as memmove did in the buffer.
  cliPrintf("\b \b\x1B[1P");
}

static void cliKeyDel(cli_t *p_cli)
{
  cli_line_t *p_line = &p_cli->line;

  if (p_line->cursor >= p_line->count)
  {
    return;
  }
  // The length covers the tail plus its terminator: with count 5 and cursor 2, bytes 3 to 5 move
  // to 2 to 4.
  memmove(&p_line->buf[p_line->cursor], &p_line->buf[p_line->cursor + 1],
          p_line->count - p_line->cursor);
  p_line->count--;
  p_line->buf[p_line->count] = 0;
  cliPrintf("\x1B[1P");
}

static void cliKeyInsert(cli_t *p_cli, uint8_t rx_data)
{
  cli_line_t *p_line = &p_cli->line;

  // Keeps room for the terminator. If CLI_LINE_BUF_MAX were 32, buf_len would be 31, the last byte
  // would be accepted at count 29, and the terminator would land at index 30. Further input is
  // ignored without an echo.
  if (p_line->count + 1 >= p_line->buf_len)
  {
    return;
  }
  if (p_line->cursor == p_line->count)
  {
    p_line->buf[p_line->count] = rx_data;
    cliWriteByte(p_cli, rx_data);
  }
  else
  {
    memmove(&p_line->buf[p_line->cursor + 1], &p_line->buf[p_line->cursor],
            p_line->count - p_line->cursor);
    p_line->buf[p_line->cursor] = rx_data;
    // Switches the terminal to insert mode for this one character, so the tail shifts right
    // instead of being overwritten.
    cliPrintf("\x1B[4h%c\x1B[4l", rx_data);
  }
  p_line->count++;
  p_line->cursor++;
  p_line->buf[p_line->count] = 0;
}

// Edits the line; returns true when the byte started a key sequence.
static bool cliUpdateLine(cli_t *p_cli, uint8_t rx_data)
{
  switch (rx_data)
  {
    case CLI_KEY_ENTER:
      cliKeyEnter(p_cli);
      break;
    case CLI_KEY_BACK:
      cliKeyBack(p_cli);
      break;
    case CLI_KEY_DEL:
      cliKeyDel(p_cli);
      break;
    case CLI_KEY_ESC:
      // Two more bytes follow: one moves SP2 to SP3, and the next is the key code for
      // cliUpdateKey. A 0x00 prefix goes straight to SP3 because its key code follows at once.
      p_cli->state = CLI_RX_SP2;
      return true;
    case 0x00:
      p_cli->state = CLI_RX_SP3;
      return true;
    default:
      cliKeyInsert(p_cli, rx_data);
      break;
  }
  return false;
}

static void cliUpdateKey(cli_t *p_cli, uint8_t rx_data)
{
  cli_line_t *p_line = &p_cli->line;

  // The sequence ends here by default, also for an unknown key code; Home and End override this
  // below.
  p_cli->state = CLI_RX_IDLE;
  switch (rx_data)
  {
    case CLI_KEY_LEFT:
      if (p_line->cursor > 0)
      {
        p_line->cursor--;
        cliPrintf("\x1B[%dD", 1);
      }
      break;
    case CLI_KEY_RIGHT:
      if (p_line->cursor < p_line->count)
      {
        p_line->cursor++;
        cliPrintf("\x1B[%dC", 1);
      }
      break;
    case CLI_KEY_UP:
      cliLineChange(p_cli, true);
      break;
    case CLI_KEY_DOWN:
      cliLineChange(p_cli, false);
      break;
    case CLI_KEY_HOME:
      // Terminals treat a move count of 0 as 1, so nothing may be sent when the cursor is already
      // there.
      if (p_line->cursor > 0)
      {
        cliPrintf("\x1B[%dD", p_line->cursor);
      }
      p_line->cursor = 0;
      // One more byte is swallowed in SP4, so that it isn't inserted into the line as text.
      p_cli->state   = CLI_RX_SP4;
      break;
    case CLI_KEY_END:
      if (p_line->cursor < p_line->count)
      {
        cliPrintf("\x1B[%dC", p_line->count - p_line->cursor);
      }
      p_line->cursor = p_line->count;
      p_cli->state   = CLI_RX_SP4;
      break;
    default:
      break;
  }
}

static void cliUpdate(cli_t *p_cli, uint8_t rx_data)
{
  bool consumed = false;

  if (p_cli->state == CLI_RX_IDLE)
  {
    consumed = cliUpdateLine(p_cli, rx_data);
  }

  // The byte that started a sequence must not reach this switch, or ESC would advance the state it
  // has just set.
  if (!consumed)
  {
    switch (p_cli->state)
    {
      case CLI_RX_SP1:
        p_cli->state = CLI_RX_SP2;
        break;
      case CLI_RX_SP2:
        p_cli->state = CLI_RX_SP3;
        break;
      case CLI_RX_SP3:
        cliUpdateKey(p_cli, rx_data);
        break;
      case CLI_RX_SP4:
        p_cli->state = CLI_RX_IDLE;
        break;
      default:
        break;
    }
  }

  cliShowLog(p_cli);
}

// Stores the line in a ring of CLI_LINE_HIS_MAX slots; once it is full, the oldest entry is
// overwritten. hist_line_last is the next slot to write, hist_line_i the one just written.
static void cliLineAdd(cli_t *p_cli)
{
  p_cli->line_buf[p_cli->hist_line_last] = p_cli->line;

  if (p_cli->hist_line_count < CLI_LINE_HIS_MAX)
  {
    p_cli->hist_line_count++;
  }
  p_cli->hist_line_i    = (int8_t)p_cli->hist_line_last;
  p_cli->hist_line_last = (p_cli->hist_line_last + 1) % CLI_LINE_HIS_MAX;
  p_cli->hist_line_new  = true;
}

static void cliLineChange(cli_t *p_cli, int8_t key_up)
{
  int count = p_cli->hist_line_count;
  int index;

  if (count == 0)
  {
    return;
  }

  // The old line is erased from the terminal while its cursor and count are still known: move to
  // its start, then delete count characters.
  if (p_cli->line.cursor > 0)
  {
    cliPrintf("\x1B[%dD", p_cli->line.cursor);
  }
  if (p_cli->line.count > 0)
  {
    cliPrintf("\x1B[%dP", p_cli->line.count);
  }

  if (key_up)
  {
    // The first Up after Enter must show the newest line, so the search starts one past it. With 3
    // lines stored, hist_line_last is 3 and (3 + 3 - 1) % 3 gives slot 2; the next Up gives slot
    // 1. Down from the newest line wraps to the oldest.
    if (p_cli->hist_line_new)
    {
      p_cli->hist_line_i = (int8_t)p_cli->hist_line_last;
    }
    index = (p_cli->hist_line_i + count - 1) % count;
  }
  else
  {
    index = (p_cli->hist_line_i + 1) % count;
  }
  p_cli->hist_line_i   = (int8_t)index;
  p_cli->hist_line_new = false;

  p_cli->line        = p_cli->line_buf[index];
  p_cli->line.cursor = p_cli->line.count;

  uartWrite(p_cli->ch, p_cli->line.buf, p_cli->line.count);
}

// Cuts the line in place, so argv points into line.buf. Words beyond CLI_ARGS_MAX are dropped, and
// a line of separators alone gives false.
static bool cliParseArgs(cli_t *p_cli)
{
  char    *save_ptr = nullptr;
  char    *tok;
  uint16_t argc = 0;

  p_cli->argc    = 0;
  p_cli->argv[0] = nullptr;

  tok = strtok_r((char *)p_cli->line.buf, CLI_SEPARATORS, &save_ptr);
  while (tok != nullptr && argc < CLI_ARGS_MAX)
  {
    p_cli->argv[argc++] = tok;
    tok                 = strtok_r(nullptr, CLI_SEPARATORS, &save_ptr);
  }
  p_cli->argc = argc;

  return argc > 0;
}

// Needs at least one word in argv. For "md 0x100 8" the handler sees argc 2 and argv[0] "0x100".
// An unknown name gives false, which cliKeyEnter ignores, so only a new prompt appears.
static bool cliRunCmd(cli_t *p_cli)
{
  cliToUpper(p_cli->argv[0]);

  for (uint16_t i = 0; i < p_cli->cmd_count; i++)
  {
    if (strcmp(p_cli->argv[0], p_cli->cmd_list[i].cmd_str) == 0)
    {
      p_cli->cmd_args.argc = p_cli->argc - 1;
      p_cli->cmd_args.argv = &p_cli->argv[1];
      p_cli->cmd_list[i].cmd_func(&p_cli->cmd_args);
      return true;
    }
  }
  return false;
}

static void cliToUpper(char *str)
{
  uint16_t i;

  for (i = 0; i < CLI_CMD_NAME_MAX; i++)
  {
    if (str[i] == 0)
    {
      return;
    }
    if (str[i] >= 'a' && str[i] <= 'z')
    {
      str[i] = (char)(str[i] - 'a' + 'A');
    }
  }
  // Reached only by names of CLI_CMD_NAME_MAX characters or more. Typed names are thus cut to the
  // same length as those cliAdd stores, and still match.
  str[CLI_CMD_NAME_MAX - 1] = 0;
}

// Copies the name, cut to fit and in upper case, as cliRunCmd compares it. Duplicates are not
// refused, but the first entry is the one that runs. False when the table is full.
bool cliAdd(const char *cmd_str, cli_func_t p_func)
{
  cli_cmd_t *p_cmd;

  if (cli_node.cmd_count >= CLI_CMD_LIST_MAX)
  {
    return false;
  }
  p_cmd = &cli_node.cmd_list[cli_node.cmd_count];

  strncpy(p_cmd->cmd_str, cmd_str, CLI_CMD_NAME_MAX - 1);
  p_cmd->cmd_str[CLI_CMD_NAME_MAX - 1] = 0;
  p_cmd->cmd_func                      = p_func;
  cliToUpper(p_cmd->cmd_str);

  cli_node.cmd_count++;
  return true;
}

static int32_t cliArgsGetData(uint8_t index)
{
  if (index >= cli_node.cmd_args.argc)
  {
    return 0;
  }
  // Base 0 takes the radix from the prefix: "0x10" is 16, "010" is 8 and "12" is 12. Text that is
  // no number gives 0, as a missing argument does, and "0xFFFFFFFF" becomes -1.
  return (int32_t)strtoul(cli_node.cmd_args.argv[index], nullptr, 0);
}

static float cliArgsGetFloat(uint8_t index)
{
  if (index >= cli_node.cmd_args.argc)
  {
    return 0.0f;
  }
  return strtof(cli_node.cmd_args.argv[index], nullptr);
}

static char *cliArgsGetStr(uint8_t index)
{
  if (index >= cli_node.cmd_args.argc)
  {
    return nullptr;
  }
  return cli_node.cmd_args.argv[index];
}

static bool cliArgsIsStr(uint8_t index, const char *p_str)
{
  if (index >= cli_node.cmd_args.argc)
  {
    return false;
  }
  return strcmp(p_str, cli_node.cmd_args.argv[index]) == 0;
}

// Fills a record from main-style arguments, skipping the program name: argc 3 becomes 2. The
// caller must set args->argv beforehand to null or a writable array, because the empty case reads
// it.
void cliArgs(cli_args_t *args, int argc, char **argv)
{
  args->getData  = cliArgsGetData;
  args->getFloat = cliArgsGetFloat;
  args->getStr   = cliArgsGetStr;
  args->isStr    = cliArgsIsStr;

  if (argc > 0 && argv != nullptr)
  {
    args->argc = (uint16_t)(argc - 1);
    args->argv = argv + 1;
    return;
  }
  args->argc = 0;
  // An empty list is marked in the caller's array, when there is one.
  if (args->argv != nullptr)
  {
    args->argv[0] = nullptr;
  }
}

void cliShowList(cli_args_t *args)
{
  (void)args;

  cliPrintf("\r\n");
  cliPrintf("---------- cmd list ---------\r\n");
  for (uint16_t i = 0; i < cli_node.cmd_count; i++)
  {
    cliPrintf("%s", cli_node.cmd_list[i].cmd_str);
    cliPrintf("\r\n");
  }
  cliPrintf("-----------------------------\r\n");
}

void cliShowLog(cli_t *p_cli)
{
  uint8_t ch = p_cli->log_ch;

  if (!p_cli->is_log)
  {
    return;
  }
  uartPrintf(ch, "Cursor  : %d\n", p_cli->line.cursor);
  uartPrintf(ch, "Count   : %d\n", p_cli->line.count);
  uartPrintf(ch, "buf_len : %d\n", p_cli->line.buf_len);
  uartPrintf(ch, "buf     : %s\n", (char *)p_cli->line.buf);
  uartPrintf(ch, "line_i  : %d\n", p_cli->hist_line_i);
  uartPrintf(ch, "line_lt : %d\n", p_cli->hist_line_last);
  uartPrintf(ch, "line_c  : %d\n", p_cli->hist_line_count);
  // Entries appear in slot order, which stops being their order of age once the ring has wrapped.
  for (int i = 0; i < p_cli->hist_line_count; i++)
  {
    uartPrintf(ch, "buf %d   : %s\n", i, (char *)p_cli->line_buf[i].buf);
  }
  uartPrintf(ch, "\n");
}

static void cliDumpChars(const uint8_t *p_row)
{
  cliPrintf("  |");
  for (int i = 0; i < 16; i++)
  {
    uint8_t c = p_row[i];
    // Bytes outside printable ASCII become dots, so control codes in memory can't disturb the
    // terminal.
    cliPrintf("%c", (c >= 0x20 && c <= 0x7E) ? c : '.');
  }
  cliPrintf("|\n   ");
}

// The size counts 32-bit words, not bytes: the default 16 prints four rows of 16 bytes. A size of
// 6 prints one full row, then two words without a character column; zero or a negative size prints
// no words.
void cliMemoryDump(cli_args_t *args)
{
  uint32_t addr;
  int32_t  size = 16;
  uint8_t  row[16];

  // The record's own arguments, so the handler serves any caller's record.
  if (args->argc < 1)
  {
    cliPrintf(">> md addr [size] \n");
    return;
  }
  if (args->argc > 1)
  {
    size = (int32_t)(uint32_t)strtoul(args->argv[1], nullptr, 0);
  }
  addr = (uint32_t)strtoul(args->argv[0], nullptr, 0);

  cliPrintf("\n   ");
  for (int32_t k = 0; k < size; k++)
  {
    uint32_t word_addr = addr + 4U * (uint32_t)k;
    uint32_t word;

    // Addresses come from the user: an unreadable one ends the dump.
    if (!cliPortReadMem((uintptr_t)word_addr, &word, sizeof(word)))
    {
      cliPrintf("\nmd: 0x%08X is not readable\n", (unsigned)word_addr);
      return;
    }
    if (k % 4 == 0)
    {
      cliPrintf(" 0x%08X: ", (unsigned)word_addr);
    }
    // Keeps the word's bytes in memory order for the character column, while the hex column shows
    // its numeric value. For k = 5 they go to row[4] to row[7].
    memcpy(&row[(k % 4) * 4], &word, sizeof(word));
    cliPrintf(" 0x%08X", (unsigned)word);
    if (k % 4 == 3)
    {
      cliDumpChars(row);
    }
  }
}
