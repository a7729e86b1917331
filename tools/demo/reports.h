// What the receiver wrote to its JSON-lines file: one report per line (protocol/report_record.h).
#pragma once

#include <filesystem>

namespace demo {

struct Reports {
  int reports = 0;
  long crossings = 0;  // the reports' counts added up
};

// Lines that are not a report are skipped; a missing file reads as no reports.
Reports read_reports(const std::filesystem::path& jsonl);

}  // namespace demo
