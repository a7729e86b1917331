// tripline-audit's --jsonl file as the page sees it: its newest window (protocol/audit_record.h),
// read again only when the file changed, so the status costs one small read at most.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "audit_record.h"

namespace console {

class AuditTail {
 public:
  explicit AuditTail(std::string path) : path_(std::move(path)) {}
  // The newest window, none while the file is missing or holds none.
  std::optional<protocol::AuditRecord> newest();
  // For the status: counter, reference and ratio of the newest window, its totals and age at
  // now_ms; null without one.
  nlohmann::json status_json(int64_t now_ms);

 private:
  const std::string path_;
  std::mutex mutex_;
  ino_t inode_ = 0;
  off_t size_ = -1;
  int64_t mtime_ns_ = 0;
  std::optional<protocol::AuditRecord> newest_;
};

}  // namespace console
