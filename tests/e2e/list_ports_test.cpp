// --list-ports on this machine's own /sys and /dev: whatever ports it has,
// the list is machine-readable, sorted, and names devices -p can open.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "ap_ports.h"
#include "proc.h"

namespace {

// Runs the tool with --list-ports and checks its standard output as a table with one port per line
// and tab-separated columns. splitLines and splitTabs cut that text up for the first test, which
// checks every field and the row order. The second test compares whole outputs instead, with and
// without job options.
static std::vector<std::string> splitLines(const std::string &text)
{
  std::vector<std::string> lines;
  size_t                   at = 0;

  // For "a\nb\n" this yields "a" and "b" and leaves at at 4, the text's size. Text after the last
  // line break is not returned, so only the check below reports it.
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', at))
  {
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(at, text.size()) << "the last line ends with a line break";
  return lines;
}

// Keeps empty fields, so "a\t\tb" gives three: the caller's count and its empty-field check both
// depend on that.
static std::vector<std::string> splitTabs(const std::string &line)
{
  std::vector<std::string> fields;
  size_t                   at = 0;

  for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', at))
  {
    fields.push_back(line.substr(at, tab - at));
    at = tab + 1;
  }
  fields.push_back(line.substr(at));
  return fields;
}

TEST(ListPorts, ThisMachinesPortsAsEightPrintableFieldsInNameOrder)
{
  proc_result_t r = procRun({loaderPath(), "--list-ports"}, 10000);

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  // Having no ports is a valid result: status 0, with the message on standard error only.
  if (r.out.empty())
  {
    EXPECT_EQ(r.err, "no serial port found\n");
    return;
  }
  EXPECT_EQ(r.err, "");

  std::string last;
  for (const std::string &line : splitLines(r.out))
  {
    std::vector<std::string> fields = splitTabs(line);
    struct stat              st;

    ASSERT_EQ(fields.size(), 8u) << line;
    for (const std::string &field : fields)
    {
      EXPECT_FALSE(field.empty()) << line;
      // Unsigned, so a byte such as 0xC3 is reported as 195, not as a negative number.
      for (unsigned char c : field)
      {
        EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << "byte " << (int)c << " in " << line;
      }
    }
    EXPECT_EQ(stat(fields[0].c_str(), &st), 0) << fields[0] << " names no device node";
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << fields[0];
    // The first row has no predecessor to compare with.
    if (!last.empty())
    {
      EXPECT_TRUE(apPortsNameLess(last, fields[0])) << last << " then " << fields[0];
    }
    last = fields[0];
  }
}

TEST(ListPorts, ListsInsteadOfRunningAJobAndPrintsNothingElse)
{
  proc_result_t alone = procRun({loaderPath(), "--list-ports"}, 10000);
  // Both runs must see the same ports, since their outputs are compared whole.
  proc_result_t mixed = procRun({loaderPath(), "-p", "ttyNOPE", "-f", "missing.bin", "--list-ports"}, 10000);

  ASSERT_FALSE(mixed.timed_out);
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_EQ(mixed.out, alone.out) << "no banner, echo, transcript or closing line";
  EXPECT_EQ(mixed.err, alone.err);
}

}  // namespace
