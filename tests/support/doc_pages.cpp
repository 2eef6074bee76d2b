/*
 * Loads source-tree files as text and scans text line by line or by regular expression for option
 * names and for '#' lines inside code fences. The scanners take text, not paths, and share no
 * state.
 */
#include "doc_pages.h"

#include <fstream>
#include <regex>
#include <sstream>

std::string docReadSource(const std::string &rel_path)
{
  // A file that fails to open inserts nothing, so the result is "".
  std::ifstream      in(std::string(TEST_SOURCE_DIR) + "/../" + rel_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

doc_opts_t docManOptions(const std::string &page, bool long_ones)
{
  static const std::regex entry_re(R"(\*(--?[A-Za-z0-9][A-Za-z0-9-]*)\*( _([^_]+)_)?)");
  std::istringstream      lines(page);
  std::string             line;
  bool                    in_options = false;
  doc_opts_t              opts;

  while (std::getline(lines, line))
  {
    // "## " does not match here, so subsections stay within OPTIONS.
    if (line.rfind("# ", 0) == 0)
    {
      in_options = line == "# OPTIONS";
      continue;
    }
    if (!in_options || line.rfind("*-", 0) != 0)
    {
      continue;
    }
    for (std::sregex_iterator it(line.begin(), line.end(), entry_re), end; it != end; ++it)
    {
      std::string name = (*it)[1];
      // For "*-h*, *--help*", long_ones keeps only "--help"; otherwise only "-h" is kept.
      if ((name.rfind("--", 0) == 0) == long_ones)
      {
        // Group 3 is the name without underscores, "FILE" for "*--trace* _FILE_", and empty when
        // unmatched; a repeated option overwrites its earlier entry.
        opts[name] = (*it)[3];
      }
    }
  }
  return opts;
}

std::vector<std::string> docFencedHashLines(const std::string &markdown)
{
  // A fence is three or more backticks or tildes after at most three blanks;
  // a block ends at a fence of the same character.
  static const std::regex  fence_re(R"(^ {0,3}(```|~~~).*)");
  std::istringstream       lines(markdown);
  std::string              line;
  std::smatch              m;
  char                     open_fence = 0;
  std::vector<std::string> found;

  for (unsigned n = 1; std::getline(lines, line); n++)
  {
    // Inside a ``` block a ~~~ line is content, so it must not close the block.
    if (std::regex_match(line, m, fence_re) && (open_fence == 0 || m[1].str()[0] == open_fence))
    {
      open_fence = open_fence == 0 ? m[1].str()[0] : 0;
      continue;
    }
    if (open_fence != 0 && line.rfind("#", 0) == 0)
    {
      found.push_back("line " + std::to_string(n) + ": " + line);
    }
  }
  return found;
}

std::set<std::string> docLongNames(const std::string &text)
{
  // Matching ends at the first character outside the set, so "--trace=FILE" gives "--trace".
  static const std::regex long_re(R"(--[a-z][a-z0-9-]*)");
  std::set<std::string>   names;
  for (std::sregex_iterator it(text.begin(), text.end(), long_re), end; it != end; ++it)
  {
    names.insert(it->str());
  }
  return names;
}
