/*
 * Finds the newest audit record in a file by reading at most its last 8192 bytes and walking back
 * from the last line break until a line parses. The result is kept together with the file's inode,
 * size and modification time, and a call that finds all three unchanged returns it without
 * reading. status_json gets its record through newest, whose mutex guards this cache, and works on
 * its own copy after the lock is released.
 */
#include "audit_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"

namespace console {

namespace {
// A window's line is about 250 bytes: the last few kB hold the newest whole one.
constexpr off_t kTailBytes = 8192;
}  // namespace

std::optional<protocol::AuditRecord> AuditTail::newest() {
  std::lock_guard<std::mutex> lock(mutex_);
  plumbing::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    newest_.reset();
    // No regular file has size -1, so the first good look after a failure misses the cache and
    // reads again.
    size_ = -1;
    return newest_;
  }
  const int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (st.st_ino == inode_ && st.st_size == size_ && mtime_ns == mtime_ns_) return newest_;
  inode_ = st.st_ino;
  size_ = st.st_size;
  mtime_ns_ = mtime_ns;
  // A file of 10000 bytes is read from offset 1808, one of 8192 bytes or fewer from 0.
  const off_t from = st.st_size > kTailBytes ? st.st_size - kTailBytes : 0;
  std::string bytes(std::size_t(st.st_size - from), '\0');
  const ssize_t n = pread(fd.get(), bytes.data(), bytes.size(), from);
  bytes.resize(n > 0 ? std::size_t(n) : 0);
  newest_.reset();
  // The last whole line that is a window (a line being written has no line break yet).
  std::size_t end = bytes.rfind('\n');
  while (end != std::string::npos && end > 0) {
    const std::size_t begin = bytes.rfind('\n', end - 1);
    const std::size_t at = begin == std::string::npos ? 0 : begin + 1;
    if (begin == std::string::npos && from > 0) break;  // a line cut by the tail's start
    if (auto r = protocol::parse_audit_record(bytes.substr(at, end - at), nullptr)) {
      newest_ = std::move(r);
      break;
    }
    if (begin == std::string::npos) break;
    // The break before the rejected line ends the next candidate, so each turn moves one line
    // towards the start.
    end = begin;
  }
  return newest_;
}

nlohmann::json AuditTail::status_json(int64_t now_ms) {
  const auto r = newest();
  if (!r) return nullptr;
  const auto ratio = protocol::capture_ratio(r->counter, r->reference);
  const auto total_ratio = protocol::capture_ratio(r->counter_total, r->reference_total);
  const auto position = [](const std::optional<int32_t>& p) {
    return p ? nlohmann::json(*p) : nlohmann::json(nullptr);
  };
  return {{"seq", r->seq},
          {"counter", r->counter},
          {"reference", r->reference},
          {"ratio", ratio ? nlohmann::json(*ratio) : nlohmann::json(nullptr)},
          {"counter_total", r->counter_total},
          {"reference_total", r->reference_total},
          {"total_ratio", total_ratio ? nlohmann::json(*total_ratio) : nlohmann::json(nullptr)},
          {"left", position(r->left)},
          {"right", position(r->right)},
          {"window_ms", r->window_ms},
          {"age", double(now_ms - r->time_ms) / 1000.0}};
}

}  // namespace console
