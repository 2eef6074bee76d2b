#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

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
  uint32_t count;
  const ap_long_opt_t *p_tbl = apLongTable(&count);
  doc_opts_t opts;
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
  std::smatch m;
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
  doc_opts_t table = tableLongOptions();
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
  std::string page = docReadSource("doc/man/zorv-ovik-loader.1.scd");
  doc_opts_t documented = docManOptions(page, false);
  doc_opts_t expected = shortOptions();

  EXPECT_EQ(namesOf(documented), namesOf(expected));
  EXPECT_EQ(namesOf(documented, true), namesOf(expected, true)) << "options shown with a value";
}

TEST(Docs, CompletionOffersEveryOptionAndNoOther)
{
  std::string script = docReadSource("doc/completion/zorv-ovik-loader.bash");
  ASSERT_FALSE(script.empty()) << "doc/completion/zorv-ovik-loader.bash is missing";
  doc_opts_t table = tableLongOptions();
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
