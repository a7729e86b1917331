// The event streams that the console's server feeds from its one loop, free of sockets: what each
// stream has still to send, which streams are idle, and which to drop or refuse. The server
// (http_server.cpp) hands every new event here and copies out what a stream's socket takes.
//
// Each stream holds at most the event it is sending and the newest one after it: a client that
// reads slowly skips lists and sees the newest, and costs no more memory than that (events are
// shared between streams). A stream whose client has not taken what waits for it is idle; at the
// maximum the one idle longest makes room for a newcomer, and one idle for too long is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace console {

struct StreamLimits {
  std::size_t max = 16;
  std::chrono::milliseconds idle_after{2000};  // has taken nothing of what waits for this long
  std::chrono::milliseconds stall{15000};      // dropped after this long idle
  std::chrono::milliseconds heartbeat{1000};   // with nothing new, a comment this often
};

class StreamSet {
 public:
  using Clock = std::chrono::steady_clock;
  using Event = std::shared_ptr<const std::string>;
  explicit StreamSet(StreamLimits limits) : limits_(limits) {}

  struct Admission {
    bool admitted = false;
    std::optional<int> cut;  // the idle stream dropped for it (already marked as going)
    std::string refusal;     // when not admitted: why, for the client
  };
  Admission admit(int id, Clock::time_point now);
  // An event for one stream, or for every stream: it replaces what a stream has not begun to
  // send.
  void give(int id, const Event& event, Clock::time_point now);
  void publish(const Event& event, Clock::time_point now);
  // A comment to every stream that was given nothing for the heartbeat interval, so that a page
  // can tell a quiet stream from a broken one. The streams that got one.
  std::vector<int> heartbeat(Clock::time_point now);
  // Copies at most max bytes of what the stream has to send; 0 when it has nothing.
  std::size_t take(int id, char* out, std::size_t max, Clock::time_point now);
  bool has_data(int id) const;
  // The streams idle for the stall time, now marked as going.
  std::vector<int> stalled(Clock::time_point now);
  void remove(int id);

  std::size_t live() const;
  std::vector<int> ids() const;

 private:
  struct Stream {
    Event current;            // being sent
    std::size_t sent = 0;     // bytes of current already taken
    Event next;               // the newest event after current
    Clock::time_point since;  // last progress: data taken, or data given to an empty stream
    Clock::time_point given;  // when it was last given an event
    bool going = false;
  };
  bool idle(const Stream& s, Clock::time_point now) const {
    return s.current && now - s.since >= limits_.idle_after;
  }

  StreamLimits limits_;
  std::map<int, Stream> streams_;
};

}  // namespace console
