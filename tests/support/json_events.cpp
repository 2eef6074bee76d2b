/*
 * Turns the standard output of a --json run into parsed events plus the faults a schema check
 * finds. jsonEvents does the work once and fills the record; the other functions only read it and
 * keep the order of the events. The checker gets the raw text through a temporary file, so lines
 * the parser drops still reach it.
 */
#include "json_events.h"

#include <sstream>

#include "proc.h"

json_events_t jsonEvents(const std::string &out)
{
  json_events_t      run;
  std::istringstream in(out);
  std::string        path = writeTempFile("events-" + std::to_string(std::hash<std::string>()(out)) + ".jsonl", out);

  for (std::string line; std::getline(in, line);)
  {
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded())
    {
      run.events.push_back(event);
    }
  }
  proc_result_t check = procRun({TEST_SOURCE_DIR "/support/check-events", TEST_SOURCE_DIR "/../doc/events.schema.json",
                                 path},
                                30000);
  if (check.status != 0)
  {
    // The fallback text keeps faults non-empty when the checker fails without a word or cannot be
    // started.
    run.faults = check.out + check.err + (check.out.empty() && check.err.empty() ? "check-events failed" : "");
  }
  return run;
}

std::vector<nlohmann::json> jsonEventsOf(const json_events_t &run, const std::string &kind)
{
  std::vector<nlohmann::json> found;

  for (const nlohmann::json &event : run.events)
  {
    if (event.value("event", "") == kind)
    {
      found.push_back(event);
    }
  }
  return found;
}

nlohmann::json jsonResult(const json_events_t &run)
{
  return run.events.empty() ? nlohmann::json() : run.events.back();
}

std::vector<std::string> jsonStepTrail(const json_events_t &run)
{
  std::vector<std::string> trail;

  for (const nlohmann::json &event : run.events)
  {
    std::string kind = event.value("event", "");
    if (kind == "begin")
    {
      trail.push_back("begin " + event.value("step", ""));
    }
    else if (kind == "end")
    {
      // An absent field reads as "", so an end event for step erase without an outcome gives "end
      // erase " with its last space.
      trail.push_back("end " + event.value("step", "") + " " + event.value("outcome", ""));
    }
  }
  return trail;
}
