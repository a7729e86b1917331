#include "box_channel_follower.h"

#include <algorithm>
#include <thread>

namespace protocol {

namespace {

// How soon a channel that is not there (no object to sleep on) is looked for again.
constexpr auto kRetry = std::chrono::milliseconds(50);
// How long a quiet channel goes before we ask whether its name now holds another object: a
// writer that set it up anew writes into that one, never waking us on the old.
constexpr auto kRecheck = std::chrono::milliseconds(500);
// How long create_and_open waits for a channel that another process is making (empty, and
// locked): its writer, started beside us, making it at the same moment. Making one takes
// moments; a maker that died left its lock free, and the channel is made anew at once.
constexpr auto kMakerGrace = std::chrono::seconds(2);
constexpr auto kMakerPoll = std::chrono::milliseconds(5);

int whole_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return int(std::clamp<int64_t>(ms, 1, 60 * 1000));
}

}  // namespace

BoxFollower::BoxFollower(std::string name, Say say, const ShmGroup& group, Boxes boxes)
    : given_(std::move(name)),
      name_(box_channel_name(given_)),
      say_(std::move(say)),
      group_(group),
      boxes_(boxes) {}

BoxFollower::~BoxFollower() = default;

void BoxFollower::tell(const std::string& line) {
  if (say_) say_(line);
}

std::string BoxFollower::create_and_open() {
  const auto deadline = Clock::now() + kMakerGrace;
  for (;;) {
    std::string error;
    SharedMapping::Refusal why = SharedMapping::Refusal::kNone;
    if (BoxWriter::open(given_, &error, group_, &why)) break;
    if (why != SharedMapping::Refusal::kEmpty || Clock::now() >= deadline) return error;
    std::this_thread::sleep_for(kMakerPoll);
  }
  return open_reader() == Opening::kOpen ? "" : error_;
}

BoxFollower::Opening BoxFollower::open_reader() {
  std::string error;
  BoxReader::Refusal why = BoxReader::Refusal::kNotAChannel;
  // A channel we had to wait for, or one set up anew, holds only lists that are new to us.
  reader_ = BoxReader::open(
      given_, &error, &why,
      waited_ ? BoxReader::Start::kOldestIfAll : BoxReader::Start::kAfterNewest, group_);
  if (reader_) {
    ++opened_;
    expected_ = reader_->first_list();
    slept_on_ = reader_->wakes_seen();
    quiet_since_ = Clock::now();
    error_.clear();
    told_.clear();
    tell("reading box lists from " + name_);
    return Opening::kOpen;
  }
  error_ = error;
  waited_ = true;
  // At the start a name that holds no channel is the caller's mistake; once we have read one
  // there, it is a channel being spoilt or set up anew, and worth waiting for.
  if (why == BoxReader::Refusal::kNotAChannel && opened_ == 0) return Opening::kRefused;
  std::string line;
  if (why == BoxReader::Refusal::kOtherVersion)
    line = error + "; waiting for a writer of this build";
  else if (why == BoxReader::Refusal::kNotOurs)
    line = error + "; waiting for a channel of ours";
  else if (opened_ == 0)
    line = "waiting for " + name_;
  else
    line = "waiting for " + name_ + ": " + error;
  if (line != told_) tell(line);
  told_ = line;
  return Opening::kWaiting;
}

void BoxFollower::took(BoxList& list) {
  list.dropped = boxes_ == Boxes::kInPicture ? drop_boxes_outside_picture(&list.values) : 0;
  if (list.dropped > 0 && dropped_ == 0)
    tell("list " + std::to_string(list.list) + " holds " + std::to_string(list.dropped) +
         " boxes outside the 1920 x 1080 picture; such boxes are dropped and counted");
  dropped_ += list.dropped;
  // A smaller number is a writer that counts from 1 again, which loses nothing.
  lost_before_ = list.list > expected_ ? list.list - expected_ : 0;
  expected_ = list.list + 1;
  lost_ += lost_before_;
  if (lost_before_ > 0)
    tell("lost " + std::to_string(lost_before_) + " lists before list " +
         std::to_string(list.list));
}

BoxFollower::Result BoxFollower::wait(BoxList* out, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto now = Clock::now();
    if (!reader_) {
      if (now >= next_try_) {
        next_try_ = now + kRetry;
        if (open_reader() == Opening::kRefused) return Result::kRefused;
      }
      if (!reader_) {
        if (now >= deadline) return Result::kQuiet;
        std::this_thread::sleep_for(std::min(next_try_, deadline) - now);
        continue;
      }
    }
    const BoxReader::Result result = reader_->next(out);
    const uint32_t wakes = reader_->wakes_seen();
    if (result == BoxReader::Result::kList) {
      slept_on_ = wakes;
      quiet_since_ = Clock::now();
      took(*out);
      return Result::kList;
    }
    now = Clock::now();
    if (result == BoxReader::Result::kOverrun) {
      quiet_since_ = now;  // the next list's number shows how many were lost
      continue;
    }
    // Woken without a list (a writer set the header up anew, say), or quiet for long: is the
    // channel still the one to read?
    if (wakes != slept_on_ || now - quiet_since_ >= kRecheck || reader_->broken()) {
      quiet_since_ = now;
      slept_on_ = wakes;
      if (const std::string why = reader_->replaced_why(); !why.empty()) {
        tell(why + "; following it");
        reader_.reset();
        waited_ = true;
        next_try_ = now;
        continue;
      }
    }
    if (now >= deadline) return Result::kQuiet;
    reader_->sleep(whole_ms(std::min(deadline, quiet_since_ + kRecheck) - now));
  }
}

}  // namespace protocol
