// tripline-receiver's report file as the page sees it: its tail summarised again only when the
// file changed or a second has passed, however many pages ask, so that the status and the charts
// cost one read and one parse a second at most.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <mutex>
#include <string>

#include "console_logic.h"

namespace console {

class ReportCache {
 public:
  explicit ReportCache(std::string path) : path_(std::move(path)) {}
  // The last hour's reports at now (seconds since the epoch).
  ReportSeries series(int64_t now);

 private:
  const std::string path_;
  std::mutex mutex_;
  bool valid_ = false;
  ino_t inode_ = 0;
  off_t size_ = 0;
  int64_t mtime_ns_ = 0;
  int64_t at_ = 0;  // the second it was summarised for
  ReportSeries series_;
};

}  // namespace console
