#include "reports.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace demo {

Reports read_reports(const std::filesystem::path& jsonl) {
  Reports r;
  std::ifstream in(jsonl);
  for (std::string line; std::getline(in, line);) {
    const auto report = nlohmann::json::parse(line, nullptr, false);
    if (!report.is_object() || !report.contains("count") || !report["count"].is_number_integer())
      continue;
    ++r.reports;
    r.crossings += report["count"].get<long>();
  }
  return r;
}

}  // namespace demo
