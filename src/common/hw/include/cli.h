#ifndef SRC_COMMON_HW_INCLUDE_CLI_H_
#define SRC_COMMON_HW_INCLUDE_CLI_H_

#include "hw_def.h"

// A line-editing command interpreter on one serial or console channel
// (uart.h): keys edit a line with history, Enter runs the command whose name
// (upper-cased) is the line's first word. cliInit registers HELP; nothing
// else runs until a caller opens a channel and calls cliMain over and over.
//
// Threads: one thread drives it and every handler runs inside its cliMain
// step; nothing is locked.
//
// What a caller cannot see: on the serial port a poll is the read (uart.h),
// so cliKeepLoop keeps the byte it saw waiting for the next cliMain step
// rather than polling again; no call reports an error by text.

#define CLI_CMD_LIST_MAX HW_CLI_CMD_LIST_MAX
#define CLI_CMD_NAME_MAX HW_CLI_CMD_NAME_MAX
#define CLI_LINE_HIS_MAX HW_CLI_LINE_HIS_MAX
#define CLI_LINE_BUF_MAX HW_CLI_LINE_BUF_MAX

#define CLI_ARGS_MAX      32
#define CLI_PRINT_BUF_MAX 256

#define CLI_PROMPT_STR "cli# "

#define CLI_KEY_BACK  0x08
#define CLI_KEY_DEL   0x7F
#define CLI_KEY_ENTER 0x0D
#define CLI_KEY_ESC   0x1B
#define CLI_KEY_LEFT  0x4B
#define CLI_KEY_RIGHT 0x4D
#define CLI_KEY_UP    0x48
#define CLI_KEY_DOWN  0x50
#define CLI_KEY_HOME  0x31
#define CLI_KEY_END   0x34

enum
{
  CLI_RX_IDLE = 0,
  CLI_RX_SP1  = 1,
  CLI_RX_SP2  = 2,
  CLI_RX_SP3  = 3,
  CLI_RX_SP4  = 4,
};

typedef struct
{
  uint8_t buf[CLI_LINE_BUF_MAX];
  uint8_t buf_len;
  uint8_t cursor;
  uint8_t count;
} cli_line_t;

typedef struct
{
  uint16_t argc;
  char   **argv;

  int32_t (*getData)(uint8_t index);
  float (*getFloat)(uint8_t index);
  char *(*getStr)(uint8_t index);
  bool (*isStr)(uint8_t index, const char *p_str);
} cli_args_t;

typedef void (*cli_func_t)(cli_args_t *args);

typedef struct
{
  char       cmd_str[CLI_CMD_NAME_MAX];
  cli_func_t cmd_func;
} cli_cmd_t;

typedef struct
{
  uint8_t  ch;
  uint32_t baud;
  bool     is_open;
  bool     is_log;
  uint8_t  log_ch;
  uint32_t log_baud;
  uint8_t  state;
  // One byte beyond the 256 formatted characters for the terminator.
  char     print_buffer[CLI_PRINT_BUF_MAX + 1];
  uint16_t argc;
  char    *argv[CLI_ARGS_MAX];

  bool    hist_line_new;
  int8_t  hist_line_i;
  uint8_t hist_line_last;
  uint8_t hist_line_count;

  cli_line_t line_buf[CLI_LINE_HIS_MAX];
  cli_line_t line;

  uint16_t   cmd_count;
  cli_cmd_t  cmd_list[CLI_CMD_LIST_MAX];
  cli_args_t cmd_args;
} cli_t;

// Marks the interpreter closed (its channel stays as uart.h has it),
// empties the line and the history and keeps the command table (HELP is
// registered once). Always true.
bool     cliInit(void);
// uartOpen(ch, baud) as the interpreter's channel; its result. There is no
// close: the channel belongs to uart.h.
bool     cliOpen(uint8_t ch, uint32_t baud);
// Opens ch as the log channel, where each step dumps the editor's state;
// the open's result. cliLogClose turns the dump off (true) and leaves the
// channel open.
bool     cliOpenLog(uint8_t ch, uint32_t baud);
bool     cliLogClose(void);
// One step: handles at most one waiting byte (running a handler on Enter)
// and returns; false when no channel is open. Never waits for a byte.
bool     cliMain(void);
// The channel's poll and read (see above).
uint32_t cliAvailable(void);
uint8_t  cliRead(void);
// To the interpreter's channel, cut to 256 characters.
void     cliPrintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// For a handler that loops: true while no byte waits; false once one does
// (the byte stays for the next step).
bool     cliKeepLoop(void);
// Sleeps until a byte waits on the interpreter's channel, timeout_us has
// passed or an interrupt is requested (uartWait); true when one waits.
bool     cliWait(uint32_t timeout_us);
// Registers a handler under cmd_str (upper-cased, cut to
// CLI_CMD_NAME_MAX - 1 characters); false when the table is full.
bool     cliAdd(const char *cmd_str, cli_func_t p_func);
// Fills a record from a program-style list: the accessors, and argc - 1
// arguments after argv[0]. With argc <= 0 the record is empty and, when
// args->argv points at an array, its first slot is set to null.
void     cliArgs(cli_args_t *args, int argc, char **argv);
// Handlers: HELP's list of names; a dump of count (default 16) 32-bit words
// of this process's memory from an address, which stops at the first
// unreadable word.
void     cliShowList(cli_args_t *args);
void     cliMemoryDump(cli_args_t *args);
// The editor's state on the log channel, when the log is on.
void     cliShowLog(cli_t *p_cli);

// The cmd handler; it lives with the packet link's sources (cmd_cli.cpp).
void cliCmd(cli_args_t *args);

// Platform layer (hw/driver/port/<platform>): copies length bytes of this
// process's memory at p_addr into p_dst without faulting; false when any
// of them cannot be read.
bool cliPortReadMem(uintptr_t p_addr, void *p_dst, uint32_t length);

#endif
