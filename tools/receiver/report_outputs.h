// Where the receiver writes each report it took: one line on standard output
//   TIME fps=F current=C count=N total=T
// (TIME the local time, as protocol/report_record.h writes it), and, when asked, one line each in
// a CSV file (header time,fps,current,count,total) and a JSON-lines file
// (protocol::report_line_json). Each line goes to its file with one write, so that a reader of
// the file never sees half a line.
#pragma once

#include <functional>
#include <string>

#include "descriptor.h"
#include "report_record.h"

namespace receiver {

// A file that whole lines are appended to.
class LineFile {
 public:
  using Log = std::function<void(const std::string&)>;
  LineFile() = default;
  // Opens (creating) path for appending, and writes header first when the file is empty. Throws
  // std::runtime_error with one line when it cannot be opened.
  LineFile(const std::string& path, const std::string& header, Log log);
  bool is_open() const { return fd_.valid(); }
  // A failed write is said in one line; the next line is tried again.
  void append(const std::string& line);

 private:
  std::string path_;
  plumbing::Fd fd_;
  Log log_;
};

class ReportOutputs {
 public:
  // "" for a file not wanted.
  ReportOutputs(const std::string& csv_path, const std::string& jsonl_path, LineFile::Log log);
  void write(const protocol::ReportRecord& report);

 private:
  LineFile csv_, jsonl_;
};

}  // namespace receiver
