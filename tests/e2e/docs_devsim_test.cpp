// The simulator's manual page documents exactly the options its --help lists.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "devsim.h"
#include "doc_pages.h"
#include "proc.h"

// Reduces parsed options to their bare names, dropping order and repeats, so the test below can
// compare page and help as sets: a name missing from either side fails.
static std::set<std::string> namesOf(const doc_opts_t &opts)
{
  std::set<std::string> names;
  for (const auto &o : opts)
  {
    names.insert(o.first);
  }
  return names;
}

TEST(DocsDevsim, ManPageDocumentsEveryOptionOfHelp)
{
  proc_result_t r = procRun({devsimPath(), "--help"}, 10000);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string page = docReadSource("doc/man/zorv-ovik-devsim.1.scd");
  ASSERT_FALSE(page.empty()) << "doc/man/zorv-ovik-devsim.1.scd is missing";

  std::set<std::string> in_help = docLongNames(r.out);
  // Two empty sets would compare equal, so a help text that yields too few names must stop the
  // test here.
  ASSERT_GT(in_help.size(), 10u) << r.out;
  EXPECT_EQ(namesOf(docManOptions(page, true)), in_help)
    << "the OPTIONS section of doc/man/zorv-ovik-devsim.1.scd and devsim --help";

  // Short options stand first on their help line: "  -v   ...", "  -h, --help".
  std::set<std::string>   short_in_help;
  // A letter must follow the first dash, so a line starting with "--help" does not match, while "
  // -h, --help" gives "-h" in group 2.
  static const std::regex short_re(R"((^|\n) +(-[A-Za-z])[ ,])");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), short_re), end; it != end; ++it)
  {
    short_in_help.insert((*it)[2]);
  }
  EXPECT_FALSE(short_in_help.empty()) << r.out;
  EXPECT_EQ(namesOf(docManOptions(page, false)), short_in_help);
}
