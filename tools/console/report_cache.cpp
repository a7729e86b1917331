/*
 * Shares one summary of the report file's tail among all callers, made again when the file's
 * inode, size, modification time or the second asked for differs.
 */
#include "report_cache.h"

#include <sys/stat.h>

#include "pictures.h"

namespace console {

ReportSeries ReportCache::series(int64_t now) {
  struct stat st {};
  const bool exists = stat(path_.c_str(), &st) == 0;
  const int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::lock_guard<std::mutex> lock(mutex_);
  const bool same = valid_ && exists && st.st_ino == inode_ && st.st_size == size_ &&
                    mtime_ns == mtime_ns_ && now == at_;
  if (!same) {
    // Done under the lock, so callers arriving together wait for one read.
    series_ = summarise_reports(exists ? file_tail(path_) : "", now);
    valid_ = true;
    inode_ = exists ? st.st_ino : 0;
    size_ = exists ? st.st_size : 0;
    mtime_ns_ = exists ? mtime_ns : 0;
    at_ = now;
  }
  return series_;
}

}  // namespace console
