#ifndef SRC_AP_AP_LONG_H_
#define SRC_AP_AP_LONG_H_

#include "ap_def.h"

// Long options. One table gives getopt_long its entries, --help its lines,
// and the manual page and the shell completion their list (a test compares
// them), so an option cannot be added to one and forgotten in another.

// getopt_long returns AP_LONG_BASE + the row's index for a long option.
#define AP_LONG_BASE 0x100

typedef struct
{
  const char *name;      // without the leading "--"
  const char *arg_name;  // its argument as --help shows it; nullptr: none
  bool        is_quiet;  // selects a machine-readable mode (no banner)
  const char *help;      // one line for --help
  bool        is_two;    // the argument is two words (--read-raw START LEN)
  // An argument that may be left out, joined by "=" only
  // (--confirm-boot=SECONDS), as --help shows it; nullptr: none. arg_name
  // is then nullptr.
  const char *opt_arg;
} ap_long_opt_t;

// The rows and their count.
const ap_long_opt_t *apLongTable(uint32_t *p_count);

// Fills a getopt_long option array of apLongTable's count plus one (the
// terminating zero row); p_opts must hold that many.
void apLongOptions(struct option *p_opts);

// A refusal of the command line (a short or long option, a word, the jobs'
// checks, an address): one line on standard error, ending in "no job runs".
// Only the first of a parse is told, so that one run says one thing; no job
// may run then (exit status 2).
void apRefuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Forgets the refusals of an earlier parse.
void apRefuseReset(void);
// A refusal was made since apRefuseReset.
bool apIsRefused(void);
// Whether the row at index is --json, which apPreParse must know of before
// anything is printed.
bool apLongIsJson(uint32_t index);

// Takes one long option; p_arg2 is the second word of a two-word argument
// (nullptr when the command line ended before it). False when its argument
// is refused: apRefuse has told why and no job may run (exit status 2).
bool apLongTake(uint32_t index, const char *p_arg, const char *p_arg2, arg_option_t *p_opt);

// Clears what the long options set, but the machine-readable mode (known
// before the parse; --json is taken again as the parse meets it): a parse keeps nothing of an earlier command line,
// whose words may be gone.
void apLongClear(arg_option_t *p_opt);

// Creates the trace and report files the options name and makes sure the
// ledger can be appended to, before any link opens. False, with a line on
// standard error for each file that cannot be created (exit status 1), or
// the refusal (apRefuse, exit status 2) of a file the job keeps none of
// (apJobRefusal): no job may run.
bool apLongOpenFiles(const arg_option_t *p_opt);

// The lines --help prints after the short options' help text.
void apLongShowHelp(void);

#endif
