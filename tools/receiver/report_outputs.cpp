/*
 * Sends each report to standard output and to the files asked for. A file that was not asked for
 * is a LineFile without an open descriptor, which write passes over. Failing to open a file stops
 * the construction, while a later failed append is only logged and the receiver goes on.
 */
#include "report_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace receiver {

LineFile::LineFile(const std::string& path, const std::string& header, Log log)
    : path_(path), log_(std::move(log)) {
  // With O_APPEND each write lands at the file's current end, so lines from earlier runs are kept.
  fd_ = plumbing::Fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd_.valid()) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // A CSV file continued after a restart is not empty, so it gets no second header in the middle.
  if (!header.empty() && fstat(fd_.get(), &st) == 0 && st.st_size == 0) append(header);
}

void LineFile::append(const std::string& line) {
  const std::string whole = line + "\n";
  if (write(fd_.get(), whole.data(), whole.size()) != ssize_t(whole.size()))
    log_("cannot append to " + path_ + ": " + std::strerror(errno));
}

ReportOutputs::ReportOutputs(const std::string& csv_path, const std::string& jsonl_path,
                             LineFile::Log log) {
  if (!csv_path.empty()) csv_ = LineFile(csv_path, "time,fps,current,count,total", log);
  if (!jsonl_path.empty()) jsonl_ = LineFile(jsonl_path, "", log);
}

void ReportOutputs::write(const protocol::ReportRecord& r) {
  // Made once, so that the printed line and the CSV line carry the same time text.
  const std::string time = protocol::local_time_text(r.time_ms);
  // The cast is for %lld: a 64-bit integer is plain long on some platforms.
  std::printf("%s fps=%d current=%d count=%d total=%lld\n", time.c_str(), r.fps, r.current, r.count,
              static_cast<long long>(r.total));
  if (csv_.is_open()) {
    csv_.append(time + "," + std::to_string(r.fps) + "," + std::to_string(r.current) + "," +
                std::to_string(r.count) + "," + std::to_string(r.total));
  }
  if (jsonl_.is_open()) jsonl_.append(protocol::report_line_json(r));
}

}  // namespace receiver
