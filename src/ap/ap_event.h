#ifndef SRC_AP_AP_EVENT_H_
#define SRC_AP_AP_EVENT_H_

#include <nlohmann/json.hpp>
#include <string>

#include "ap_def.h"

// The events of --json: standard output carries one JSON object per line
// instead of the transcript, every object with "schema" (AP_EVENT_SCHEMA)
// and "event", and "t", the seconds since the tool started on its own
// clock. The events are (doc/events.schema.json):
//
//   start     the tool, the job, the command line, the options, the image
//   begin     a step of the run report begins
//   end       it ended: outcome, code and its name, milliseconds
//   progress  bytes done and total, the rate, the time left (at most
//             AP_EVENT_PROGRESS_HZ a second)
//   warning   a line standard error got that does not end the run
//   slot      --watch: a slot's state changed (waiting, running, its
//             board's outcome, a board kept unflashed)
//   result    the last: status, the failing step, its code, name and hint,
//             and the job's record (the run report, a scan's boards, the
//             ports, boards.json)
//
// They come from the places that already tell what happened: start from
// the table of jobs (apMain), begin and end from the run report's steps
// (reportStepBegin, reportStep), progress from the progress lines
// (ap_progress), result from the exit path. Every setter is a no-op while
// --json is off. Standard error and the exit status are as without it.

#define AP_EVENT_SCHEMA      1
#define AP_EVENT_PROGRESS_HZ 10

typedef nlohmann::ordered_json ap_event_json_t;

// Moves the transcript away from standard output (to the null device) and
// writes the events there from now on. False, with a line on standard
// error, when standard output cannot be taken: the events are then off.
bool apEventOpen(void);
bool apEventIsOn(void);

// The job that runs (its row's name) and what it was given.
void apEventStart(const char *p_job, const arg_option_t *p_opt, int argc, char **argv);

// A step of the run report, by its report name.
void apEventBegin(const char *p_step);
void apEventEnd(const char *p_step, const char *p_outcome, uint16_t err_code, uint32_t ms);

// Where a step with a progress line stands: done of total bytes, the rate
// since it began (bytes per second, 0 while unknown) and the seconds left
// (negative while unknown). Sent only when AP_EVENT_PROGRESS_HZ allows.
void apEventProgress(const char *p_step, uint64_t done, uint64_t total, uint64_t bytes_per_s, double left_s);

// Prints fmt on standard error exactly as fprintf would, and sends its text
// (without the line end) as a warning event.
void apWarn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// --watch: the slot (its text in the list) is now in state; detail holds
// the board it shows, if any (its name as its relayed events give it, its
// run's number in the session, its USB identity, and once ended its step
// and code).
void apEventSlot(const std::string &slot, const char *p_state, const ap_event_json_t &detail);

// The job's record for the result: the run report as --report writes it,
// or a listing's own.
void apEventRecord(const ap_event_json_t &record);

// --boards: one line a board's run wrote while it ran with --json, sent on
// with "board" naming it. Lines that are no event of this schema (the
// board's standard error shares its log) are left out.
void apEventRelay(const std::string &board, const std::string &line);

// The last event, with the run's exit status. Returns the status to exit
// with: 1 instead of 0 when an event could not be written whole (said on
// standard error).
int apEventResult(int status);

#endif
