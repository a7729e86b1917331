// The console's own box record (protocol/box_record.h): a thread of its own follows the box
// channel with every value as published (as tripline-record does) and keeps the lists in a ring
// over the last hour in the state folder, noting the line positions the operator placed as they
// change. The line chart is computed from it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "console_logic.h"
#include "record_file.h"
#include "shared_memory.h"

namespace console {

class BoxRecorder {
 public:
  // The ring: an hour, at most 4 MiB (less on a busy scene), segments of five minutes.
  static recordfile::RingLimits limits();
  // lines: the positions the operator placed (the keeper's state). Lines to say go to say, once
  // per change of reason. The record is opened with the first list (its folder, the state
  // file's, may come later) and tried again with each list while it cannot be had.
  BoxRecorder(std::string path, std::string channel, const protocol::ShmGroup& group,
              std::function<LineState()> lines, std::function<void(const std::string&)> say);
  ~BoxRecorder();
  BoxRecorder(const BoxRecorder&) = delete;
  BoxRecorder& operator=(const BoxRecorder&) = delete;
  const std::string& path() const { return path_; }

 private:
  void run();
  bool stopping() const;

  const std::string path_, channel_;
  const protocol::ShmGroup group_;
  const std::function<LineState()> lines_;
  const std::function<void(const std::string&)> say_;
  std::unique_ptr<recordfile::RecordWriter> writer_;
  mutable std::mutex mutex_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace console
