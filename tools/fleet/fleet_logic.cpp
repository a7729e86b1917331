#include "fleet_logic.h"

#include <nlohmann/json.hpp>

namespace fleet {

Fleet::Outcome Fleet::add(const protocol::ReportRecord& report) {
  BoardTotals& b = boards_[report.board];
  if (report.seq <= b.last_seq) {
    ++b.duplicates;
    return Outcome::duplicate;
  }
  if (b.last_seq != 0 && report.seq > b.last_seq + 1)
    b.gaps += int64_t(report.seq - b.last_seq - 1);
  b.last_seq = report.seq;
  b.total = report.total;
  b.last_time_ms = report.time_ms;
  ++b.reports;
  return Outcome::taken;
}

std::string Fleet::totals_json() const {
  nlohmann::ordered_json boards = nlohmann::ordered_json::object();
  for (const auto& [name, b] : boards_) {
    boards[name] = {{"seq", b.last_seq},    {"total", b.total},
                    {"reports", b.reports}, {"duplicates", b.duplicates},
                    {"gaps", b.gaps},       {"last_time_ms", b.last_time_ms}};
  }
  return nlohmann::ordered_json{{"boards", boards}}.dump();
}

}  // namespace fleet
