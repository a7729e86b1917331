#include "box_recorder.h"

#include "box_channel_follower.h"
#include "tripline_restart.h"

namespace console {

namespace {
constexpr auto kStopCheck = std::chrono::milliseconds(100);
}  // namespace

recordfile::RingLimits BoxRecorder::limits() {
  recordfile::RingLimits l;
  l.keep_ms = 3600 * 1000;
  // The chart's evaluation holds about 9 bytes of memory per byte of record (measured: 65 MB
  // for an hour of ten walkers, 7 MB of record); 4 MiB keeps it within the unit's MemoryMax.
  l.max_bytes = 4ull << 20;
  l.segment_ms = 5 * 60 * 1000;
  return l;
}

BoxRecorder::BoxRecorder(std::string path, std::string channel, const protocol::ShmGroup& group,
                         std::function<LineState()> lines,
                         std::function<void(const std::string&)> say)
    : path_(std::move(path)),
      channel_(std::move(channel)),
      group_(group),
      lines_(std::move(lines)),
      say_(std::move(say)) {
  thread_ = std::thread([this] { run(); });
}

BoxRecorder::~BoxRecorder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  thread_.join();
}

bool BoxRecorder::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void BoxRecorder::run() {
  // Every value as published: a replay counts as tripline did, reversed corners too.
  protocol::BoxFollower follower(channel_, {}, group_, protocol::BoxFollower::Boxes::kAsPublished);
  protocol::TriplineRestart restart;
  protocol::BoxList list;
  std::optional<std::pair<int32_t, int32_t>> noted;
  std::string failure;
  auto say = [&](const std::string& why) {
    if (why != failure && !why.empty()) say_("box record " + path_ + ": " + why);
    failure = why;
  };
  while (!stopping()) {
    const auto result = follower.wait(&list, kStopCheck);
    if (result != protocol::BoxFollower::Result::kList) continue;
    if (!writer_) {
      std::string error;
      writer_ = recordfile::RecordWriter::open(path_, limits(), &error);
      say(error);
      if (!writer_) continue;
      noted.reset();
    }
    // Both lines placed through the console: what the chart marks as the lines in force.
    const LineState lines = lines_();
    if (lines.left && lines.right && noted != std::make_pair(*lines.left, *lines.right)) {
      noted = std::make_pair(*lines.left, *lines.right);
      say(writer_->note_lines(*lines.left, *lines.right));
    }
    say(writer_->add(list, follower.lost_before(), restart.before_this_list(follower)));
  }
}

}  // namespace console
