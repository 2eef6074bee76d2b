#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ap_err.h"
#include "ap_long.h"
#include "doc_pages.h"

// The manual page and the bash completion list the tool's options by hand.
// These tests hold them to the long-option table (and to the short options
// every release has), both ways, so an option cannot be added, renamed or
// removed in one place and forgotten in another.

// The short options of every release: a letter followed by ':' takes a value.
static const char *kShortOptions = "m:t:hcp:b:f:a:rv:l";

static doc_opts_t tableLongOptions(void)
{
  uint32_t             count;
  const ap_long_opt_t *p_tbl = apLongTable(&count);
  doc_opts_t           opts;
  for (uint32_t i = 0; i < count; i++)
  {
    opts[std::string("--") + p_tbl[i].name] = p_tbl[i].arg_name != nullptr ? p_tbl[i].arg_name : "";
  }
  return opts;
}

static doc_opts_t shortOptions(void)
{
  doc_opts_t opts;
  for (const char *p = kShortOptions; *p != 0; p++)
  {
    opts[std::string("-") + *p] = p[1] == ':' ? "value" : "";
    if (p[1] == ':')
    {
      p++;
    }
  }
  return opts;
}

// The words of a variable set in the completion script: NAME="word word".
static std::set<std::string> completionList(const std::string &script, const std::string &var)
{
  std::smatch           m;
  std::set<std::string> words;
  if (!std::regex_search(script, m, std::regex("(^|\n)" + var + "=\"([^\"]*)\"")))
  {
    ADD_FAILURE() << "the completion sets no " << var;
    return words;
  }
  std::istringstream in(m[2].str());
  for (std::string w; in >> w;)
  {
    words.insert(w);
  }
  return words;
}

static std::set<std::string> namesOf(const doc_opts_t &opts, bool with_value)
{
  std::set<std::string> names;
  for (const auto &o : opts)
  {
    if (!o.second.empty() == with_value)
    {
      names.insert(o.first);
    }
  }
  return names;
}

static std::set<std::string> namesOf(const doc_opts_t &opts)
{
  std::set<std::string> names = namesOf(opts, true);
  std::set<std::string> flags = namesOf(opts, false);
  names.insert(flags.begin(), flags.end());
  return names;
}

TEST(Docs, ManPageDocumentsEveryLongOptionWithItsArgument)
{
  std::string page = docReadSource("doc/man/zorv-ovik-loader.1.scd");
  ASSERT_FALSE(page.empty()) << "doc/man/zorv-ovik-loader.1.scd is missing";
  doc_opts_t table      = tableLongOptions();
  doc_opts_t documented = docManOptions(page, true);

  EXPECT_EQ(namesOf(documented), namesOf(table))
    << "the OPTIONS section of doc/man/zorv-ovik-loader.1.scd and the table in src/ap/ap_long.cpp "
       "name different long options";
  for (const auto &row : table)
  {
    auto it = documented.find(row.first);
    if (it != documented.end())
    {
      EXPECT_EQ(it->second, row.second) << row.first << ": argument in the manual page and in the table";
    }
  }
}

TEST(Docs, ManPageDocumentsEveryShortOption)
{
  std::string page       = docReadSource("doc/man/zorv-ovik-loader.1.scd");
  doc_opts_t  documented = docManOptions(page, false);
  doc_opts_t  expected   = shortOptions();

  EXPECT_EQ(namesOf(documented), namesOf(expected));
  EXPECT_EQ(namesOf(documented, true), namesOf(expected, true)) << "options shown with a value";
}

TEST(Docs, CompletionOffersEveryOptionAndNoOther)
{
  std::string script = docReadSource("doc/completion/zorv-ovik-loader.bash");
  ASSERT_FALSE(script.empty()) << "doc/completion/zorv-ovik-loader.bash is missing";
  doc_opts_t table  = tableLongOptions();
  doc_opts_t shorts = shortOptions();

  EXPECT_EQ(completionList(script, "_zorv_ovik_loader_long_flags"), namesOf(table, false))
    << "long options without a value";
  EXPECT_EQ(completionList(script, "_zorv_ovik_loader_long_values"), namesOf(table, true))
    << "long options with a value";
  EXPECT_EQ(completionList(script, "_zorv_ovik_loader_short_flags"), namesOf(shorts, false));
  EXPECT_EQ(completionList(script, "_zorv_ovik_loader_short_values"), namesOf(shorts, true));

  // No long option named anywhere in the script (a value completion, say)
  // outlives its row.
  for (const std::string &name : docLongNames(script))
  {
    EXPECT_EQ(table.count(name), 1u) << name << " is in the completion but not in the table";
  }
}

// The result codes: one table in the tool (ap_err.cpp) gives every code's
// name and hint; the manual page's RESULT CODES and the README's table list
// the same rows in the same order, and every code of err_code.h has one.
typedef std::vector<std::string> err_rows_t;  // "0xNNNN NAME: hint"

static err_rows_t tableResultCodes(void)
{
  uint32_t            count;
  const ap_err_row_t *p_tbl = apErrTable(&count);
  err_rows_t          rows;
  for (uint32_t i = 0; i < count; i++)
  {
    char code[8];
    snprintf(code, sizeof(code), "0x%04X", (unsigned)p_tbl[i].code);
    rows.push_back(std::string(code) + " " + p_tbl[i].name + ": " + p_tbl[i].hint);
  }
  return rows;
}

// Every match of re in text, its three groups as one row.
static err_rows_t matchRows(const std::string &text, const std::regex &re)
{
  err_rows_t rows;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
  {
    rows.push_back((*it)[1].str() + " " + (*it)[2].str() + ": " + (*it)[3].str());
  }
  return rows;
}

TEST(Docs, ResultCodesOfTheManPageAndTheReadmeAreTheTools)
{
  std::string page   = docReadSource("doc/man/zorv-ovik-loader.1.scd");
  std::string readme = docReadSource("README.md");
  ASSERT_FALSE(readme.empty()) << "README.md is missing";
  size_t from = page.find("\n# RESULT CODES\n");
  ASSERT_NE(from, std::string::npos) << "the manual page has no RESULT CODES section";
  std::string section = page.substr(from, page.find("\n# ", from + 1) - from);
  err_rows_t  table   = tableResultCodes();

  EXPECT_EQ(matchRows(section, std::regex("\n\\*(0x[0-9A-F]{4})\\* (\\w+)\n\t([^\n]+)")), table)
    << "RESULT CODES of doc/man/zorv-ovik-loader.1.scd and the table in src/ap/ap_err.cpp";
  EXPECT_EQ(matchRows(readme, std::regex("\n\\| (0x[0-9A-F]{4}) \\| `(\\w+)` \\| ([^\n]+) \\|")), table)
    << "the table of codes in README.md and the table in src/ap/ap_err.cpp";
}

// Transcripts and shell examples sit in fenced blocks; a line there that
// starts with '#' ("## Read Info", a shell comment) shows up as a heading in
// an outline of the document, so none may.
TEST(Docs, NoLineOfAFencedBlockLooksLikeAHeading)
{
  for (const char *p_doc : {"README.md", "doc/BEHAVIOUR.md", "doc/REPORTS.md", "doc/HACKING.md",
                            "doc/RELIABILITY.md", "doc/PERFORMANCE.md"})
  {
    std::string text = docReadSource(p_doc);
    EXPECT_FALSE(text.empty()) << p_doc << " is missing";
    EXPECT_EQ(docFencedHashLines(text), std::vector<std::string>()) << p_doc;
  }
}

TEST(Docs, ResultCodeTableHoldsEveryCodeOfTheHeader)
{
  std::string header = docReadSource("src/common/err_code.h");
  std::regex  define("#define (ERR_\\w+) +0x([0-9A-Fa-f]{4})");
  size_t      codes = 0;

  for (std::sregex_iterator it(header.begin(), header.end(), define), end; it != end; ++it, codes++)
  {
    uint16_t    code   = (uint16_t)strtoul((*it)[2].str().c_str(), nullptr, 16);
    const char *p_name = apErrName(code);
    EXPECT_STREQ(p_name != nullptr ? p_name : "(none)", (*it)[1].str().c_str()) << (*it)[2];
  }
  uint32_t count;
  apErrTable(&count);
  EXPECT_EQ(count, codes) << "a row for a code err_code.h does not define";
  EXPECT_EQ(apErrName(0), nullptr) << "0 is no failure";
}
