#ifndef SRC_COMMON_HW_INCLUDE_CLI_H_
#define SRC_COMMON_HW_INCLUDE_CLI_H_

#include "hw_def.h"

#define CLI_CMD_LIST_MAX   HW_CLI_CMD_LIST_MAX
#define CLI_CMD_NAME_MAX   HW_CLI_CMD_NAME_MAX
#define CLI_LINE_HIS_MAX   HW_CLI_LINE_HIS_MAX
#define CLI_LINE_BUF_MAX   HW_CLI_LINE_BUF_MAX

#define CLI_ARGS_MAX       32
#define CLI_PRINT_BUF_MAX  256

#define CLI_PROMPT_STR     "cli# "

#define CLI_KEY_BACK       0x08
#define CLI_KEY_DEL        0x7F
#define CLI_KEY_ENTER      0x0D
#define CLI_KEY_ESC        0x1B
#define CLI_KEY_LEFT       0x4B
#define CLI_KEY_RIGHT      0x4D
#define CLI_KEY_UP         0x48
#define CLI_KEY_DOWN       0x50
#define CLI_KEY_HOME       0x31
#define CLI_KEY_END        0x34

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
  float   (*getFloat)(uint8_t index);
  char   *(*getStr)(uint8_t index);
  bool    (*isStr)(uint8_t index, const char *p_str);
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

  bool     hist_line_new;
  int8_t   hist_line_i;
  uint8_t  hist_line_last;
  uint8_t  hist_line_count;

  cli_line_t line_buf[CLI_LINE_HIS_MAX];
  cli_line_t line;

  uint16_t   cmd_count;
  cli_cmd_t  cmd_list[CLI_CMD_LIST_MAX];
  cli_args_t cmd_args;
} cli_t;

bool     cliInit(void);
bool     cliOpen(uint8_t ch, uint32_t baud);
bool     cliOpenLog(uint8_t ch, uint32_t baud);
bool     cliLogClose(void);
bool     cliMain(void);
uint32_t cliAvailable(void);
uint8_t  cliRead(void);
void     cliPrintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool     cliKeepLoop(void);
bool     cliAdd(const char *cmd_str, cli_func_t p_func);
void     cliArgs(cli_args_t *args, int argc, char **argv);
void     cliShowList(cli_args_t *args);
void     cliMemoryDump(cli_args_t *args);
void     cliShowLog(cli_t *p_cli);

// The cmd handler; it lives with the packet link's sources (cmd_cli.cpp).
void     cliCmd(cli_args_t *args);

// Platform layer (hw/driver/port/<platform>): copies length bytes of this
// process's memory at p_addr into p_dst without faulting; false when any
// of them cannot be read.
bool     cliPortReadMem(uintptr_t p_addr, void *p_dst, uint32_t length);

#endif
