// Option parser under arbitrary command lines.
//
// Input: the words of a command line, each ended by a NUL byte (a last word
// may lack it); the program name is added in front. The parser runs in
// process, its echo silenced; the record it fills must stay well formed.
#include <fcntl.h>
#include <getopt.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ap.h"

#define FUZZ_WORDS_MAX 64

static void fuzzCheck(bool ok)
{
  if (!ok)
  {
    abort();
  }
}

static bool fuzzTerminated(const char *p_str, size_t size)
{
  return memchr(p_str, 0, size) != nullptr;
}

// Host names are never looked up here: no query may leave the machine.
static bool fuzzNoLookup(const char *, uint8_t *, char *p_why, size_t why_len)
{
  snprintf(p_why, why_len, "not looked up while fuzzing");
  return false;
}

static int fuzz_null_fd = -1;
static int fuzz_err_fd  = -1;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // The parser prints its echo on stdout; the fuzzer reports on stderr,
  // which is silenced only while the parser runs.
  fuzzCheck(freopen("/dev/null", "w", stdout) != nullptr);
  fuzz_null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  fuzz_err_fd  = dup(STDERR_FILENO);
  fuzzCheck(fuzz_null_fd >= 0 && fuzz_err_fd >= 0);
  // A sanitizer report inside the parser still reaches the real stderr.
  __sanitizer_set_report_fd((void *)(intptr_t)fuzz_err_fd);
  apAddrSetLookup(fuzzNoLookup);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::vector<std::string> words = {"zorv-ovik-loader"};
  std::vector<char *>      argv;
  size_t                   start = 0;

  for (size_t i = 0; i <= size && words.size() < FUZZ_WORDS_MAX; i++)
  {
    if (i == size || data[i] == 0)
    {
      if (i > start || i < size)
      {
        words.emplace_back((const char *)data + start, i - start);
      }
      start = i + 1;
    }
  }
  for (std::string &w : words)
  {
    argv.push_back(&w[0]);
  }
  argv.push_back(nullptr);

  // A fresh parse every run: glibc starts getopt over when optind is 0.
  optind = 0;
  apInit();
  arg_option_t *p_opt = apGetArgOption();
  memset(p_opt->port_str, 0, sizeof(p_opt->port_str));
  memset(p_opt->file_str, 0, sizeof(p_opt->file_str));
  dup2(fuzz_null_fd, STDERR_FILENO);
  bool run = apGetOption((int)words.size(), argv.data());
  dup2(fuzz_err_fd, STDERR_FILENO);

  fuzzCheck(fuzzTerminated(p_opt->port_str, sizeof(p_opt->port_str)));
  fuzzCheck(fuzzTerminated(p_opt->file_str, sizeof(p_opt->file_str)));
  // The link's block unless --block-size chose one of its range.
  if (p_opt->block_size == 0)
  {
    fuzzCheck(p_opt->tx_block_len == (p_opt->is_udp ? 1024u : 256u));
  }
  else
  {
    fuzzCheck(p_opt->block_size >= BLOCK_SIZE_MIN && p_opt->block_size <= BLOCK_SIZE_MAX);
    fuzzCheck(p_opt->tx_block_len == p_opt->block_size);
  }
  fuzzCheck(p_opt->type <= 1);
  fuzzCheck((p_opt->arg_bits & ~(uint32_t)(ARG_OPTION_PORT | ARG_OPTION_BAUD | ARG_OPTION_FILE)) == 0);
  // -m udp without -p means broadcast, but not for a list of boards.
  fuzzCheck(!p_opt->is_udp || (p_opt->arg_bits & ARG_OPTION_PORT) != 0 || p_opt->p_boards != nullptr);
  fuzzCheck(!(run && words.size() == 1));
  // A job runs only on a decided -p: a serial port, a broadcast or one board.
  fuzzCheck(!run || p_opt->addr.kind == AP_ADDR_SERIAL || p_opt->addr.kind == AP_ADDR_BROADCAST ||
            p_opt->addr.kind == AP_ADDR_BOARD);
  fuzzCheck(!run || p_opt->addr.kind != AP_ADDR_SERIAL || !p_opt->is_udp || p_opt->is_audio);
  // The words themselves are untouched.
  for (size_t i = 0; i < words.size(); i++)
  {
    fuzzCheck(argv[i] == &words[i][0]);
  }
  return 0;
}
