/*
 * Keeps a fixed table of fault rules parsed from option text and decides, request by request,
 * which of them take effect. simFaultAdd fills the table before serving starts; after that the
 * query functions walk it and advance each rule's own counters, so asking a counting query twice
 * for one request would shift the schedule. A request must first pass the start test in
 * simFaultMatches, then a first-N limit or an Nth test, depending on the kind. Effects on the
 * request are returned one at a time, while effects on the answer are gathered into one plan for
 * the link.
 */
#include "sim_fault.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SIM_FAULT_RULE_MAX 32

typedef struct
{
  sim_fault_kind_t kind;
  int32_t          cmd;    // SIM_FAULT_ANY_CMD or a code
  uint32_t         value;  // error code, N or milliseconds, by kind
  uint32_t         limit;  // first N times; 0: always
  // Starts moving only once hits has reached from, so N counts from the Kth request and not from
  // the first.
  uint32_t         seen;   // matching requests so far
  uint32_t         from;   // CMD@K: the rule starts at the Kth request of CMD
  uint32_t         hits;   // requests of CMD so far, counted toward from
} sim_fault_rule_t;

static sim_fault_rule_t sim_fault_rules[SIM_FAULT_RULE_MAX];
static uint32_t         sim_fault_count;

static bool simFaultNumber(const char *text, uint32_t *p_value)
{
  char *end = nullptr;

  if (text == nullptr || *text == 0)
  {
    return false;
  }
  unsigned long v = strtoul(text, &end, 0);
  // Text left over after the number refuses it, so "12x" fails. Base 0 takes decimal, 0x hex and
  // leading-zero octal.
  if (*end != 0 || v > 0xFFFFFFFFUL)
  {
    return false;
  }
  *p_value = (uint32_t)v;
  return true;
}

// "CMD" or "CMD@K": the rule leaves the first K-1 requests of CMD alone.
static bool simFaultCmd(char *text, int32_t *p_cmd, uint32_t *p_from)
{
  uint32_t v;
  char    *p_at = text != nullptr ? strchr(text, '@') : nullptr;

  // The text is cut at '@' so that what remains in front of it can be read as a plain code or
  // wildcard.
  if (p_at != nullptr)
  {
    *p_at = 0;
    if (!simFaultNumber(p_at + 1, p_from) || *p_from == 0)
    {
      return false;
    }
  }

  if (text != nullptr && (strcmp(text, "*") == 0 || strcmp(text, "any") == 0))
  {
    *p_cmd = SIM_FAULT_ANY_CMD;
    return true;
  }
  if (!simFaultNumber(text, &v) || v > 0xFFFF)
  {
    return false;
  }
  *p_cmd = (int32_t)v;
  return true;
}

// Splits "a:b:c" into at most three fields (nullptr when missing).
static int simFaultFields(char *text, char *p_field[3])
{
  int   n    = 0;
  char *save = nullptr;

  // All three are cleared first because a missing field must read as nullptr, not as an old
  // pointer.
  p_field[0] = p_field[1] = p_field[2] = nullptr;
  for (char *tok = strtok_r(text, ":", &save); tok != nullptr; tok = strtok_r(nullptr, ":", &save))
  {
    // A fourth field gives 4, a count that simFaultAdd accepts for no kind. strtok_r skips empty
    // fields, so "0x08::5" counts as two.
    if (n == 3)
    {
      return 4;
    }
    p_field[n++] = tok;
  }
  return n;
}

bool simFaultAdd(sim_fault_kind_t kind, const char *arg)
{
  char             text[64];
  char            *f[3];
  // A rule without CMD applies to any command, from = 1 starts it at the first request, and limit
  // 0 never ends it.
  sim_fault_rule_t rule = {kind, SIM_FAULT_ANY_CMD, 0, 0, 0, 1, 0};
  bool             ok   = false;

  // The length test must come before strcpy: at most 63 characters and the terminator fit. A
  // private copy is needed because the parsing writes into the text.
  if (sim_fault_count >= SIM_FAULT_RULE_MAX || strlen(arg) >= sizeof(text))
  {
    return false;
  }
  strcpy(text, arg);
  int n = simFaultFields(text, f);

  switch (kind)
  {
    case SIM_FAULT_FAIL:
      ok = (n == 2 || n == 3) && simFaultCmd(f[0], &rule.cmd, &rule.from) && simFaultNumber(f[1], &rule.value) &&
           rule.value <= 0xFFFF && (n == 2 || simFaultNumber(f[2], &rule.limit));
      break;
    case SIM_FAULT_RETYPE:
      ok = (n == 2 || n == 3) && simFaultCmd(f[0], &rule.cmd, &rule.from) && simFaultNumber(f[1], &rule.value) &&
           rule.value <= 0xFF && (n == 2 || simFaultNumber(f[2], &rule.limit));
      break;
    case SIM_FAULT_CORRUPT:
    case SIM_FAULT_OVERLONG:
    case SIM_FAULT_HOLD:
    case SIM_FAULT_DUPLICATE:
    case SIM_FAULT_LOG:
    case SIM_FAULT_REPEAT:
    case SIM_FAULT_CUT:
    case SIM_FAULT_MISPLACE:
      ok = (n == 1 || n == 2) && simFaultCmd(f[0], &rule.cmd, &rule.from) && (n == 1 || simFaultNumber(f[1], &rule.limit));
      break;
    case SIM_FAULT_DROP_REQUEST:
    case SIM_FAULT_DROP_ANSWER:
    case SIM_FAULT_DROP_EVERY:
      // N must be above 0: DROP_EVERY divides by it, and an Nth count of 0 would never match.
      ok = (n == 1 || n == 2) && simFaultNumber(f[0], &rule.value) && rule.value > 0 &&
           (n == 1 || simFaultCmd(f[1], &rule.cmd, &rule.from));
      break;
    case SIM_FAULT_DELAY:
      ok = n >= 1 && n <= 3 && simFaultNumber(f[0], &rule.value) && (n == 1 || simFaultCmd(f[1], &rule.cmd, &rule.from)) &&
           (n < 3 || simFaultNumber(f[2], &rule.limit));
      break;
    case SIM_FAULT_SPLIT:
      ok = (n == 1 || n == 2) && simFaultNumber(f[0], &rule.value) && (n == 1 || simFaultCmd(f[1], &rule.cmd, &rule.from));
      break;
    case SIM_FAULT_BUSY:
      ok = n == 1 && simFaultNumber(f[0], &rule.value);
      break;
  }
  if (ok)
  {
    // Only a fully parsed rule is stored, so a refused option leaves the table as it was.
    sim_fault_rules[sim_fault_count++] = rule;
  }
  return ok;
}

// Called once per request and rule: counts the request toward the rule's start.
static bool simFaultMatches(sim_fault_rule_t *p_rule, sim_fault_kind_t kind, uint16_t cmd)
{
  if (p_rule->kind != kind || (p_rule->cmd != SIM_FAULT_ANY_CMD && p_rule->cmd != (int32_t)cmd))
  {
    return false;
  }
  // With from = 3 the first two matching requests give false and the third and later ones give
  // true. Requests for other commands returned earlier and are not counted.
  return ++p_rule->hits >= p_rule->from;
}

// Counts the request for the rule; true while it is within the rule's first N.
static bool simFaultWithinLimit(sim_fault_rule_t *p_rule)
{
  p_rule->seen++;
  return p_rule->limit == 0 || p_rule->seen <= p_rule->limit;
}

bool simFaultDropRequest(uint16_t cmd)
{
  bool drop = false;

  for (uint32_t i = 0; i < sim_fault_count; i++)
  {
    sim_fault_rule_t *p_rule = &sim_fault_rules[i];
    // seen moves only for matching requests: "2:0x08@3" skips two requests of 0x08, counts the
    // third as 1 and drops the fourth. The loop runs on after a drop so that later rules count
    // this request too.
    if (simFaultMatches(p_rule, SIM_FAULT_DROP_REQUEST, cmd) && ++p_rule->seen == p_rule->value)
    {
      drop = true;
    }
  }
  return drop;
}

// Adds up all busy rules whatever the command. It moves no counter, so calling it twice for one
// request is harmless.
uint32_t simFaultBusyMs(void)
{
  uint32_t ms = 0;

  for (uint32_t i = 0; i < sim_fault_count; i++)
  {
    if (sim_fault_rules[i].kind == SIM_FAULT_BUSY)
    {
      ms += sim_fault_rules[i].value;
    }
  }
  return ms;
}

bool simFaultFail(uint16_t cmd, uint16_t *p_err)
{
  for (uint32_t i = 0; i < sim_fault_count; i++)
  {
    sim_fault_rule_t *p_rule = &sim_fault_rules[i];
    // The first rule still in force wins and ends the search. With "0x08:1:2" and then "0x08:2:1",
    // requests one and two get error 1 and the third gets error 2.
    if (simFaultMatches(p_rule, SIM_FAULT_FAIL, cmd) && simFaultWithinLimit(p_rule))
    {
      *p_err = (uint16_t)p_rule->value;
      return true;
    }
  }
  return false;
}

void simFaultPlanAnswer(uint16_t cmd, sim_answer_plan_t *p_plan)
{
  memset(p_plan, 0, sizeof(*p_plan));
  // Type 0 would be a real packet type, so the cleared plan needs -1 to mean the link's usual
  // framing.
  p_plan->type = -1;
  for (uint32_t i = 0; i < sim_fault_count; i++)
  {
    sim_fault_rule_t *p_rule = &sim_fault_rules[i];
    // Requests are counted once per rule: the other kinds count elsewhere.
    if (p_rule->kind == SIM_FAULT_FAIL || p_rule->kind == SIM_FAULT_DROP_REQUEST ||
        p_rule->kind == SIM_FAULT_BUSY || p_rule->kind == SIM_FAULT_MISPLACE ||
        !simFaultMatches(p_rule, p_rule->kind, cmd))
    {
      continue;
    }
    switch (p_rule->kind)
    {
      case SIM_FAULT_DROP_ANSWER:
        // With |= the right side is evaluated even when the flag is already set, so each rule
        // keeps its own count.
        p_plan->drop |= (++p_rule->seen == p_rule->value);
        break;
      case SIM_FAULT_DROP_EVERY:
        p_plan->drop |= (++p_rule->seen % p_rule->value == 0);
        break;
      case SIM_FAULT_CORRUPT:
        p_plan->corrupt |= simFaultWithinLimit(p_rule);
        break;
      case SIM_FAULT_OVERLONG:
        p_plan->overlong |= simFaultWithinLimit(p_rule);
        break;
      case SIM_FAULT_HOLD:
        p_plan->hold |= simFaultWithinLimit(p_rule);
        break;
      case SIM_FAULT_DUPLICATE:
        p_plan->duplicate |= simFaultWithinLimit(p_rule);
        break;
      case SIM_FAULT_LOG:
        p_plan->log |= simFaultWithinLimit(p_rule);
        break;
      case SIM_FAULT_REPEAT:
        p_plan->repeat |= simFaultWithinLimit(p_rule);
        break;
      case SIM_FAULT_CUT:
        p_plan->cut |= simFaultWithinLimit(p_rule);
        break;
      case SIM_FAULT_DELAY:
        // Delays of several rules add up, while for the split gap and the packet type the last
        // rule in force wins.
        p_plan->delay_ms += simFaultWithinLimit(p_rule) ? p_rule->value : 0;
        break;
      case SIM_FAULT_SPLIT:
        p_plan->split_gap_ms = p_rule->value;
        break;
      case SIM_FAULT_RETYPE:
        p_plan->type = simFaultWithinLimit(p_rule) ? (int32_t)p_rule->value : p_plan->type;
        break;
      default:
        break;
    }
  }
}

bool simFaultMisplace(uint16_t cmd)
{
  bool misplace = false;

  for (uint32_t i = 0; i < sim_fault_count; i++)
  {
    sim_fault_rule_t *p_rule = &sim_fault_rules[i];
    // No early return here, so overlapping rules each use up their own limit.
    if (simFaultMatches(p_rule, SIM_FAULT_MISPLACE, cmd) && simFaultWithinLimit(p_rule))
    {
      misplace = true;
    }
  }
  return misplace;
}
