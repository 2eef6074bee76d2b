#ifndef TESTS_SUPPORT_DIAG_FILES_H_
#define TESTS_SUPPORT_DIAG_FILES_H_

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// Reading what --report and --trace leave behind, for the tests that run
// the real tool.

// Parses a run report: false, with the reason, when the file is missing,
// is not one JSON object, or is not valid UTF-8.
bool diagReadReport(const std::string &path, nlohmann::json *p_obj, std::string *p_why);

// A step of a report by its name; a null value when there is none.
nlohmann::json diagStep(const nlohmann::json &report, const std::string &name);

// One line of a trace.
struct trace_line_t
{
  double      time = -1;  // seconds since the tool started
  std::string kind;       // "tx", "rx" or "--" (an event)
  unsigned    type = 0;   // packets: the header's fields
  unsigned    cmd  = 0;
  unsigned    err  = 0;
  unsigned    len  = 0;
  std::string data;      // the data bytes shown (decoded from hex)
  unsigned    more = 0;  // bytes not shown (" +N")
  std::string text;      // events: everything after "-- "
  std::string line;      // the whole line
};

// Every line of a trace; a line that does not parse leaves kind empty.
std::vector<trace_line_t> diagReadTrace(const std::string &text);

// The figure printed after prefix up to " ms"/"ms" in a transcript
// ("firm erase : OK, " -> 12); -1 when absent.
long diagTranscriptMs(const std::string &out, const std::string &prefix);

#endif
