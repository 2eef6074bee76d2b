// The manual pages as a reader sees them: rendered by scdoc and man, as the
// build and the installed package do. What scdoc takes for markup and then
// leaves in the text (the underscores of "zov-boards-YYYYMMDDT_HHMMSS_Z")
// shows only here, not in the source.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ap_job.h"
#include "ap_long.h"
#include "doc_pages.h"
#include "proc.h"

// One character of the rendered page, and whether it is bold or underlined.
typedef struct
{
  std::string ch;  // one UTF-8 character
  bool        formatted;
} doc_cell_t;

typedef struct
{
  std::vector<doc_cell_t> cells;
  std::string             text;         // the characters alone
  std::string             why;          // why there is no page, or man's warnings
  bool                    no_renderer;  // scdoc or man is not installed
} doc_render_t;

static size_t utf8Length(unsigned char lead)
{
  return lead < 0x80 ? 1 : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 1;
}

// man's output with its formatting kept as overstrikes: "X\bX" is a bold
// X, "_\bX" an underlined one.
static doc_render_t parseOverstrikes(const std::string &out)
{
  doc_render_t page = {};
  for (size_t i = 0; i < out.size();)
  {
    std::string ch        = out.substr(i, utf8Length((unsigned char)out[i]));
    bool        formatted = false;
    i += ch.size();
    while (i < out.size() && out[i] == '\b' && i + 1 < out.size())
    {
      ch        = out.substr(i + 1, utf8Length((unsigned char)out[i + 1]));
      formatted = true;
      i += 1 + ch.size();
    }
    page.cells.push_back({ch, formatted});
    page.text += ch;
  }
  return page;
}

static doc_render_t renderPage(const std::string &rel_path)
{
  doc_render_t page  = {};
  std::string  scdoc = procSystemProgram("scdoc");
  std::string  man   = procSystemProgram("man");
  if (scdoc.empty() || man.empty())
  {
    page.why         = "scdoc or man is not installed (tools/setup installs scdoc, apt-get install man-db)";
    page.no_renderer = true;
    return page;
  }
  std::string   roff = tempDir() + "/page.1";
  proc_result_t r    = procRun({procSystemProgram("sh"), "-c", "\"$0\" < \"$1\" > \"$2\"", scdoc,
                                std::string(TEST_SOURCE_DIR) + "/../" + rel_path, roff},
                               10000);
  if (r.status != 0)
  {
    page.why = "scdoc: " + r.err;
    return page;
  }
  proc_opts_t opts;
  opts.env = {"MAN_KEEP_FORMATTING=1", "GROFF_NO_SGR=1", "MANWIDTH=80", "LC_ALL=C.UTF-8"};
  r        = procRun({man, "--warnings", "-l", roff}, 10000, opts);
  page     = parseOverstrikes(r.out);
  page.why = r.status != 0 ? "man: status " + std::to_string(r.status) + ": " + r.err : r.err;
  return page;
}

static bool isAlnum(const doc_cell_t &c)
{
  return c.ch.size() == 1 && isalnum((unsigned char)c.ch[0]);
}

// Markup characters left in the text, each with its place: a plain '*' or
// '_' beside bold or underlined text, a '_' that is not inside a word
// (ftdi_sio, ERR_MEMORY), a '*' that touches a word on one side only (a
// '*' standing alone, "or * for any", is text).
static std::vector<std::string> leakedMarkup(const doc_render_t &page)
{
  std::vector<std::string> leaks;
  const auto              &c = page.cells;
  for (size_t i = 1; i + 1 < c.size(); i++)
  {
    if (c[i].formatted || (c[i].ch != "*" && c[i].ch != "_"))
    {
      continue;
    }
    const doc_cell_t &before = c[i - 1];
    const doc_cell_t &after  = c[i + 1];
    bool              leaked = before.formatted || after.formatted;
    if (c[i].ch == "_")
    {
      leaked = leaked || !isAlnum(before) || !isAlnum(after);
    }
    else
    {
      leaked = leaked || isAlnum(before) != isAlnum(after);
    }
    if (leaked)
    {
      std::string around;
      for (size_t k = i < 25 ? 0 : i - 25; k < c.size() && k < i + 25; k++)
      {
        around += c[k].ch == "\n" ? " " : c[k].ch;
      }
      leaks.push_back("'" + c[i].ch + "' in \"" + around + "\"");
    }
  }
  return leaks;
}

TEST(DocsRendered, NoMarkupIsLeftInTheText)
{
  for (const char *p_page : {"doc/man/zorv-ovik-loader.1.scd", "doc/man/zorv-ovik-devsim.1.scd"})
  {
    doc_render_t page = renderPage(p_page);
    if (page.no_renderer)
    {
      GTEST_SKIP() << page.why;
    }
    ASSERT_NE(page.text.find("EXIT STATUS"), std::string::npos) << p_page << " did not render: " << page.why;
    EXPECT_EQ(page.why, "") << p_page << ": man's warnings";
    EXPECT_EQ(leakedMarkup(page), std::vector<std::string>()) << p_page;
  }
}

// Every job's command line stands in the SYNOPSIS, and the SYNOPSIS names
// no long option the tool does not have.
TEST(DocsRendered, SynopsisNamesEveryJob)
{
  doc_render_t page = renderPage("doc/man/zorv-ovik-loader.1.scd");
  if (page.no_renderer)
  {
    GTEST_SKIP() << page.why;
  }
  size_t from = page.text.find("\nSYNOPSIS\n");
  size_t to   = page.text.find("\nDESCRIPTION\n");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << page.text;
  // One blank between words, so that a line broken by man still matches.
  std::string synopsis = " ";
  for (char ch : page.text.substr(from + 10, to - from - 10))
  {
    bool blank = ch == ' ' || ch == '\n' || ch == '\t';
    if (!blank || synopsis.back() != ' ')
    {
      synopsis += blank ? ' ' : ch;
    }
  }

  // What selects each job: a download (the default, -m udp), a stream, the
  // three looks at a board (a raw read among them), a scan, many boards, the
  // list of ports, the help and the version.
  for (const char *p_job : {" -f IMAGE ", " -m udp ", " -m audio ", " --info", " --read FILE", "--read-raw START LEN",
                            " --compare FILE", " --scan ", " --boards LIST", " --list-ports", " --help", " --version"})
  {
    EXPECT_NE(synopsis.find(p_job), std::string::npos) << "the SYNOPSIS does not show " << p_job << ":\n"
                                                       << synopsis;
  }
  // And what selects each row of the table of jobs, so that a new job
  // stands there too.
  uint32_t        job_count;
  const ap_job_t *p_jobs = apJobTable(&job_count);
  for (uint32_t j = 0; j < job_count; j++)
  {
    for (uint32_t o = 0; o < AP_JOB_OPTS; o++)
    {
      if ((p_jobs[j].select & AP_JOB_BIT(o)) != 0)
      {
        EXPECT_NE(synopsis.find(std::string(" ") + apJobOptTable()[o].p_name), std::string::npos)
          << "the SYNOPSIS does not show " << apJobOptTable()[o].p_name << " of the job " << p_jobs[j].p_name;
      }
    }
  }
  uint32_t              count;
  const ap_long_opt_t  *p_tbl = apLongTable(&count);
  std::set<std::string> table;
  for (uint32_t i = 0; i < count; i++)
  {
    table.insert(std::string("--") + p_tbl[i].name);
  }
  for (const std::string &name : docLongNames(synopsis))
  {
    EXPECT_EQ(table.count(name), 1u) << name << " is in the SYNOPSIS but not in the tool";
  }
}
