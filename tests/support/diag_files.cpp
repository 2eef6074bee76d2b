/*
 * Turns the tool's report, trace and transcript into values a test can compare. A report is parsed
 * as a whole and then searched by step name. A trace is taken line by line, and a line that cannot
 * be parsed still gets an entry, so positions in the result match those in the text.
 */
#include "diag_files.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

bool diagReadReport(const std::string &path, nlohmann::json *p_obj, std::string *p_why)
{
  std::ifstream     f(path, std::ios::binary);
  std::stringstream s;

  if (!f)
  {
    *p_why = "no file at " + path;
    return false;
  }
  s << f.rdbuf();
  // The parser rejects text that is not UTF-8 and anything after the object.
  *p_obj = nlohmann::json::parse(s.str(), nullptr, false);
  // With exceptions switched off, a parse error shows up as a discarded value; an array or a bare
  // number parses but is refused too.
  if (p_obj->is_discarded() || !p_obj->is_object())
  {
    *p_why = "not one JSON object: [" + s.str() + "]";
    return false;
  }
  return true;
}

nlohmann::json diagStep(const nlohmann::json &report, const std::string &name)
{
  // Indexing a const JSON object with a missing key is undefined, so contains has to be asked
  // first.
  if (report.contains("steps") && report["steps"].is_array())
  {
    for (const nlohmann::json &step : report["steps"])
    {
      if (step.value("name", "") == name)
      {
        return step;
      }
    }
  }
  return nlohmann::json();
}

static std::string diagHexBytes(const std::string &hex)
{
  std::string bytes;

  // Two digits make one byte, "4f4b" giving "OK"; an odd last digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
  {
    bytes += (char)strtoul(hex.substr(i, 2).c_str(), nullptr, 16);
  }
  return bytes;
}

static bool diagParseLine(const std::string &line, trace_line_t *p)
{
  char kind[4] = "";
  int  used    = 0;

  p->line = line;
  // %n is not counted in the result, so 2 means that both time and kind were read.
  if (sscanf(line.c_str(), "%lf %3s %n", &p->time, kind, &used) < 2)
  {
    return false;
  }
  std::string rest = line.substr((size_t)used);
  p->kind          = kind;
  if (p->kind == "--")
  {
    p->text = rest;
    return true;
  }
  if (p->kind != "tx" && p->kind != "rx")
  {
    p->kind.clear();
    return false;
  }
  int tail = 0;
  if (sscanf(rest.c_str(), "type=%u cmd=0x%x err=0x%x len=%u%n", &p->type, &p->cmd, &p->err, &p->len, &tail) != 4)
  {
    p->kind.clear();
    return false;
  }
  // What follows len may be data= and +N: "data=4f4b +12" gives two bytes shown and 12 more. An
  // unknown word rejects the whole line.
  std::istringstream words(rest.substr((size_t)tail));
  for (std::string w; words >> w;)
  {
    if (w.compare(0, 5, "data=") == 0)
    {
      p->data = diagHexBytes(w.substr(5));
    }
    else if (w[0] == '+')
    {
      p->more = (unsigned)strtoul(w.c_str() + 1, nullptr, 10);
    }
    else
    {
      p->kind.clear();
      return false;
    }
  }
  return true;
}

std::vector<trace_line_t> diagReadTrace(const std::string &text)
{
  std::vector<trace_line_t> lines;
  std::istringstream        in(text);

  for (std::string line; std::getline(in, line);)
  {
    trace_line_t t;
    if (!line.empty() && line.back() == '\r')
    {
      line.pop_back();
    }
    if (!diagParseLine(line, &t))
    {
      t.kind.clear();
    }
    lines.push_back(t);
  }
  return lines;
}

long diagTranscriptMs(const std::string &out, const std::string &prefix)
{
  size_t at = out.find(prefix);

  if (at == std::string::npos)
  {
    return -1;
  }
  // strtol skips leading blanks. If the prefix is there but no digits follow, the result is 0, not
  // -1.
  return strtol(out.c_str() + at + prefix.size(), nullptr, 10);
}
