#ifndef TESTS_SUPPORT_JSON_EVENTS_H_
#define TESTS_SUPPORT_JSON_EVENTS_H_

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// What a run with --json wrote to standard output: its events, each line
// checked against the schema (doc/events.schema.json) by
// tests/support/check-events, Debian's python3-jsonschema behind it.
struct json_events_t
{
  std::vector<nlohmann::json> events;  // every line that parsed, in order
  std::string                 faults;  // one line per fault the schema check found; empty: valid
};

// Parses and validates a run's standard output. Every test that runs the
// tool with --json hands its output here.
json_events_t jsonEvents(const std::string &out);

// The events of one kind, in order ("progress", "end").
std::vector<nlohmann::json> jsonEventsOf(const json_events_t &run, const std::string &kind);

// The last event (the result), or null when there is none.
nlohmann::json jsonResult(const json_events_t &run);

// "begin step", "end step outcome", in order, for the steps' events.
std::vector<std::string> jsonStepTrail(const json_events_t &run);

#endif
