// One window of tripline-audit: over about ten seconds of box lists, the crossings that
// tripline's counter counted at the lines in force (its own rule, replayed on the same lists)
// beside those the reference tracker found there. tripline-audit writes it as its --jsonl line
// and as the MQTT message on tripline/<board>/audit; the console and tripline-fleet read it.
//   {"board":"gate-3","seq":7,"time":"2026-12-18T20:51:02.123Z","time_ms":1797627062123,
//    "window_ms":10000,"left":640,"right":1280,"counter":1,"reference":4,"ratio":0.25,
//    "counter_total":31,"reference_total":97,"lists":250,"lost":0}
// seq rises by one per window; time is when the window closed, in UTC; left and right are the
// lines in force at its end (null: not known, and nothing was counted); ratio is counter /
// reference over the window, null when the reference found none; the totals run since the
// audit started; lists: box lists taken in the window; lost: lists the audit missed in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace protocol {

struct AuditRecord {
  std::string board;
  uint64_t seq = 0;
  int64_t time_ms = 0;
  int64_t window_ms = 0;
  std::optional<int32_t> left, right;
  int64_t counter = 0, reference = 0;
  int64_t counter_total = 0, reference_total = 0;
  uint64_t lists = 0, lost = 0;
};

// counter / reference, none when the reference found nothing.
std::optional<double> capture_ratio(int64_t counter, int64_t reference);

std::string audit_record_json(const AuditRecord& record);
// None, with *error saying why, when a field is missing, of a wrong type or out of range.
std::optional<AuditRecord> parse_audit_record(const std::string& text, std::string* error);

}  // namespace protocol
