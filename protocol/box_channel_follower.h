// Follows the box channel (box_channel.h) by its name for as long as a reader runs: every reader
// of box lists (tripline-boxes, the console, the demo, the tests) follows it through this one
// loop. It opens the channel when it is there and waits while it is not; opens it anew when its
// writer set it up anew or its header changed; counts the lists it missed; and between lists
// sleeps on the channel's wake-up word, so a list is taken as soon as it is published, without
// polling. A version-1 channel (an older writer) is waited for, as any channel not ready yet.
// It starts with the next list published: on a channel that was there when it first looked,
// after the newest list; on one it waited for or followed anew, with the channel's first list.
// Every list it hands out to a reader that shows boxes has passed drop_boxes_outside_picture
// (box_channel.h): boxes outside the picture are dropped and counted (dropped_boxes(); one line
// the first time). Only a reader that checks the writer itself (the tests) takes the lists as
// published. An object of another user is waited for, with one line, as is a channel shrunk
// under it (opened anew).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "box_channel.h"

namespace protocol {

class BoxFollower {
 public:
  // One line, without a line feed, for each thing worth telling a person: waiting for the channel
  // and why, reading it, lists lost, a replacement followed. Each reason is told once.
  using Say = std::function<void(const std::string& line)>;
  enum class Boxes {
    kInPicture,    // the rule of box_channel.h: for every reader that shows boxes
    kAsPublished,  // every value as the writer put it: for tests of the writer
  };
  explicit BoxFollower(std::string name, Say say = {}, const ShmGroup& group = {},
                       Boxes boxes = Boxes::kInPicture);
  ~BoxFollower();
  BoxFollower(const BoxFollower&) = delete;
  BoxFollower& operator=(const BoxFollower&) = delete;

  // Creates the channel (or takes over the one there) and opens it now, before its writer
  // starts: the writer takes it over as it is, so not even its first list is missed. Only for a
  // reader that starts the writer itself (the demo, the tests). A channel that another process
  // is making this moment (its writer, started at the same time) is waited for, two seconds at
  // most. "" or why not.
  std::string create_and_open();

  enum class Result {
    kList,     // *out holds the next list; lost_before() lists were missed just before it
    kQuiet,    // no list came within the timeout
    kRefused,  // the name is not a box channel's and never was one while followed: error()
               // says what it is. The next call looks again, after a pause.
  };
  // Waits at most timeout (0: only looks) for the next list.
  Result wait(BoxList* out, std::chrono::milliseconds timeout);

  bool following() const { return reader_ != nullptr; }
  // How often a channel was opened: one more after each replacement it followed.
  uint64_t opened() const { return opened_; }
  uint64_t lost_before() const { return lost_before_; }
  uint64_t lost() const { return lost_; }  // in all, over every channel followed
  // Boxes outside the picture dropped from the lists, in all.
  uint64_t dropped_boxes() const { return dropped_; }
  // The writer of the channel followed (BoxReader::writer_pid), or 0 when none is open.
  uint32_t writer_pid() const { return reader_ ? reader_->writer_pid() : 0; }
  // Why the channel could not be opened the last time it was tried, or "".
  const std::string& error() const { return error_; }
  // The name as shm_open takes it ("" when the given name is not a shared-memory name).
  const std::string& name() const { return name_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Opening { kOpen, kWaiting, kRefused };
  Opening open_reader();
  void tell(const std::string& line);
  void took(BoxList& list);

  std::string given_;
  std::string name_;
  Say say_;
  ShmGroup group_;
  Boxes boxes_;
  uint64_t dropped_ = 0;
  std::unique_ptr<BoxReader> reader_;
  uint64_t opened_ = 0, expected_ = 0, lost_before_ = 0, lost_ = 0;
  uint32_t slept_on_ = 0;  // the wake-up count of the last sleep, or of the last list
  Clock::time_point next_try_{}, quiet_since_{};
  std::string error_, told_;  // told_: the last waiting line said
  bool waited_ = false;       // the channel was not there, or not the one to read, once
};

}  // namespace protocol
