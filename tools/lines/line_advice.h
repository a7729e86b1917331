// Where to put the lines: for every candidate position of each line, the count tripline's
// counter would have given over a record (the what-if counter), the crossings the reference
// tracker found there, and the capture rate between them; and the positions to suggest.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "box_record.h"
#include "reference_tracker.h"

namespace lines {

struct AdviceOptions {
  int32_t step = 8;
  std::optional<int32_t> left, right;  // the positions in force, if known
  int64_t enough_tracks = 10;          // a rate counts only where the reference saw this many
  TrackerSettings tracker;
};

struct PositionRow {
  int32_t position = 0;
  int64_t counter = 0;
  int64_t reference = 0;
  std::optional<double> rate;  // counter / reference, when the reference saw any
};

struct Advice {
  std::vector<PositionRow> left, right;  // leftwards over a left line, rightwards over a right
  std::optional<int32_t> left_at, right_at;
  int64_t counter_at = 0, reference_at = 0;  // at left_at and right_at, when both are known
  std::optional<int32_t> suggested_left, suggested_right;
  std::size_t lists = 0;
  uint64_t lost = 0;                  // lists the record's writer missed
  std::size_t outside = 0;            // boxes outside the picture, left out
  int64_t first_ms = 0, last_ms = 0;  // the board's clock over the record
};

// The positions in force: the options', else the record's last line note.
Advice advise(const protocol::BoxRecord& record, const AdviceOptions& options);

// How good a rate is: 1 for a counter that counts what the reference saw, less the further it is
// either way.
double rate_quality(double rate);

std::string advice_text(const Advice& advice);
nlohmann::json advice_json(const Advice& advice);

}  // namespace lines
