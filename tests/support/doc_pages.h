#ifndef TESTS_SUPPORT_DOC_PAGES_H_
#define TESTS_SUPPORT_DOC_PAGES_H_

#include <map>
#include <set>
#include <string>
#include <vector>

// Reading the manual page sources (doc/man/*.scd) and the bash completion,
// for the tests that hold them to the programs' options.

// option name (with its dashes) -> argument name, "" for none
typedef std::map<std::string, std::string> doc_opts_t;

// A file of the source tree by its path from the top ("doc/man/x.1.scd");
// "" when it cannot be read.
std::string docReadSource(const std::string &rel_path);

// The entries of a page's OPTIONS section: lines starting with "*-", each
// naming one or more options ("*--trace* _FILE_", "*-h*, *--help*"). Only
// long ones (--name) or only short ones (-x).
doc_opts_t docManOptions(const std::string &page, bool long_ones);

// The long options (--name) a text names anywhere.
std::set<std::string> docLongNames(const std::string &text);

// The lines of a Markdown text's fenced blocks (``` or ~~~) that start with
// '#', as "line N: text": lines an outline that does not know fences takes
// for headings (a transcript's "## Read Info").
std::vector<std::string> docFencedHashLines(const std::string &markdown);

#endif
