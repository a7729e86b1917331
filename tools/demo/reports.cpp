/*
 * Adds up the receiver's file in one pass: two reports with counts 2 and 3 give 2 reports, 5
 * crossings.
 */
#include "reports.h"

#include <fstream>
#include <string>

#include "report_record.h"

namespace demo {

Reports read_reports(const std::filesystem::path& jsonl) {
  Reports r;
  std::ifstream in(jsonl);
  for (std::string line; std::getline(in, line);) {
    const auto report = protocol::parse_report_line(line, nullptr);
    if (!report) continue;
    ++r.reports;
    r.crossings += report->count;
  }
  return r;
}

}  // namespace demo
