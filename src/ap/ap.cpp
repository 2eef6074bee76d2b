#include "ap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "audio.h"
#include "boot.h"

#define AP_BANNER "zorv-ovik-loader V231213R1"

static arg_option_t arg_option;
static int ap_exit_code = AP_EXIT_OK;
static bool arg_cut = false;

void apInit(void)
{
  printf("%s\n\n", AP_BANNER);

  arg_option.mode     = MODE_DOWN;
  arg_option.is_udp   = false;
  arg_option.is_audio = false;
}

void apMain(int argc, char **argv)
{
  if (apGetOption(argc, argv))
  {
    bool ok;

    if (arg_option.is_audio)
    {
      ok = audioMain(&arg_option);
    }
    else
    {
      ok = apDownMode();
    }
    if (!ok)
    {
      ap_exit_code = AP_EXIT_FAIL;
    }
  }
  apExit();
}

arg_option_t *apGetArgOption(void)
{
  return &arg_option;
}

void apSetExitCode(int exit_code)
{
  ap_exit_code = exit_code;
}

// Copies at most 127 characters; remembers a cut so no job runs on it.
static void apCopyArg(char *p_dst, const char *p_src, const char *p_opt)
{
  size_t len = strlen(p_src);

  strncpy(p_dst, p_src, AP_ARG_STR_MAX - 1);
  p_dst[AP_ARG_STR_MAX - 1] = 0;
  if (len > AP_ARG_STR_MAX - 1)
  {
    fprintf(stderr, "%s argument is %zu characters long, more than %d: not used\n",
            p_opt, len, AP_ARG_STR_MAX - 1);
    arg_cut = true;
  }
}

static bool apTakeOption(int opt, char *p_arg)
{
  switch (opt)
  {
    case 'm':
      if (strncmp(p_arg, "udp", 3) == 0)
      {
        arg_option.is_udp       = true;
        arg_option.tx_block_len = 1024;
        printf("-m udp\n");
      }
      else if (strncmp(p_arg, "audio", 5) == 0)
      {
        arg_option.is_audio = true;
        printf("-m audio\n");
      }
      else
      {
        printf("-m uart\n");
      }
      break;

    case 't':
      arg_option.type = (strncmp(p_arg, "sai", 3) == 0) ? 1 : 0;
      printf(arg_option.type == 1 ? "-t sai\n" : "-t i2s\n");
      break;

    case 'h':
      apShowHelp();
      return false;

    case 'c':
      arg_option.mode = MODE_CLI;
      break;

    case 'p':
      apCopyArg(arg_option.port_str, p_arg, "-p");
      arg_option.arg_bits |= ARG_OPTION_PORT;
      printf("-p %s\n", arg_option.port_str);
      break;

    case 'b':
      arg_option.arg_bits |= ARG_OPTION_BAUD;
      arg_option.port_baud = (uint32_t)strtoul(p_arg, nullptr, 0);
      printf("-b %d\n", (int)arg_option.port_baud);
      break;

    case 'f':
      apCopyArg(arg_option.file_str, p_arg, "-f");
      arg_option.arg_bits |= ARG_OPTION_FILE;
      printf("-f %s\n", arg_option.file_str);
      break;

    case 'r':
      arg_option.run_fw = true;
      printf("-r 1\n");
      break;

    case 'a':
    case 'v':
    case 'l':
    case 1:     // a word that is not an option
      break;

    default:
      printf("Unknown\n");
      break;
  }
  return true;
}

bool apGetOption(int argc, char **argv)
{
  bool ret = true;
  int  opt;

  arg_cut                 = false;   // a cut belongs to the command line it came from
  arg_option.run_fw       = true;
  arg_option.arg_bits     = 0;
  arg_option.port_baud    = 19200;
  arg_option.tx_block_len = 256;

  // The leading '-' hands every non-option word back in place (as 1), so
  // such words are skipped wherever they stand, whatever the environment
  // says about argument order.
  while ((opt = getopt(argc, argv, "-m:t:hcp:b:f:a:rv:l")) != -1)
  {
    if (!apTakeOption(opt, optarg))
    {
      ret = false;
    }
  }

  if (arg_option.is_udp && (arg_option.arg_bits & ARG_OPTION_PORT) == 0)
  {
    strcpy(arg_option.port_str, "255.255.255.255");
    arg_option.arg_bits |= ARG_OPTION_PORT;
    printf("-p %s\n", arg_option.port_str);
  }

  if (argc == 1)
  {
    apShowHelp();
    ret = false;
  }

  if (arg_cut)
  {
    ap_exit_code = AP_EXIT_FAIL;
    ret = false;
  }
  return ret;
}

void apShowHelp(void)
{
  printf("zorv-ovik-loader [udp] -p com1 -f fw.bin\n");
  printf("            -h : help\n");
  printf("            -m : udp \n");
  printf("                 uart \n");
  printf("            -p : com port\n");
  printf("                 udp\n");
  printf("                 10:10:10:10\n");
  printf("            -t : i2s\n");
  printf("                 sai\n");
  printf("            -b 921600: baud\n");
  printf("            -f fw.bin: firmware\n");
}

void apExit(void)
{
  printf("\n");
  bootDeInit();
  audioDeInit();
  for (uint8_t ch = 0; ch < HW_UART_MAX_CH; ch++)
  {
    uartClose(ch);
  }
  printf("\nexit\n");
  exit(bspIsAborted() ? AP_EXIT_SIGNAL_BASE + bspAbortSignal() : ap_exit_code);
}
