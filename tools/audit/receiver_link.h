// tripline-audit's way to the receiver (protocol/audit_wire.h): the windows wait here, in order,
// until the receiver has answered each, and a thread of their own sends them, so that a receiver
// that is away or slow never holds up the following of the box channel. Bounded: at most
// max_waiting windows wait (a day at one per ten seconds by default); beyond, the oldest is
// dropped with a line.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "audit_record.h"

namespace audit {

class ReceiverLink {
 public:
  using Log = std::function<void(const std::string&)>;
  static constexpr std::size_t kDefaultWaiting = 8640;
  ReceiverLink(std::string socket_path, Log log, std::size_t max_waiting = kDefaultWaiting);
  // Tries for up to linger to hand over what waits, then says how many windows it could not.
  ~ReceiverLink();
  ReceiverLink(const ReceiverLink&) = delete;
  ReceiverLink& operator=(const ReceiverLink&) = delete;

  void send(const protocol::AuditRecord& record);
  std::size_t waiting() const;
  std::chrono::milliseconds linger{2000};

 private:
  void run();
  // One round: connect, send what waits, take the answers. "" when it went through, else why.
  std::string round();
  void say_once(const std::string& why);

  const std::string path_;
  const Log log_;
  const std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Numbered JSON lines, oldest first; the numbers tell the answered ones even after a drop.
  std::deque<std::pair<uint64_t, std::string>> waiting_;
  uint64_t next_number_ = 0;
  bool stopping_ = false;
  std::string problem_;  // said last; "" while the receiver takes the windows
  uint64_t dropped_ = 0;
  std::thread thread_;
};

}  // namespace audit
