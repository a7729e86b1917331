// Which connections the console's server keeps, free of sockets: the limits in total and per
// client address, the deadline of each phase of a request, and whom to drop when a new
// connection finds the server full. The server (http_server.cpp) asks it at every accept and
// every phase change and cuts what it says.
//
// A connection that has not yet given a whole request (it is waiting for one, or one is coming
// in) costs a slot and gives nothing: when a limit is reached, the one that has been in such a
// phase longest is dropped for the newcomer, so slow clients can never lock a page out, whatever
// address they come from. Connections that are being answered or that carry an event stream are
// never dropped for a newcomer; with none to drop, the newcomer is refused with the reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace console {

enum class Phase {
  kWaiting,   // connected, or between two requests: no request line yet
  kReading,   // the request line is in; headers and body are coming
  kHandling,  // the whole request is in: being answered
  kStreaming  // an event stream
};

struct ConnectionLimits {
  std::size_t total = 96;
  std::size_t per_address = 48;
  // The request line within this of the connection or of the end of the previous request...
  std::chrono::milliseconds waiting{10000};
  // ...and then the headers and the body within this.
  std::chrono::milliseconds reading{10000};
};

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}

  struct Admission {
    bool admitted = false;
    std::vector<int> cut;  // to drop for it (already marked as going)
    std::string refusal;   // when not admitted: why, for the client
  };
  // A new connection id from address.
  Admission admit(int id, const std::string& address, Clock::time_point now);
  void set_phase(int id, Phase phase, Clock::time_point now);
  // The connection is gone (closed by either side).
  void remove(int id);
  // The connections past their phase's deadline, now marked as going.
  std::vector<int> overdue(Clock::time_point now);

  // Connections held, counting those marked as going that are not yet closed.
  std::size_t size() const { return entries_.size(); }
  // Connections not marked as going.
  std::size_t live() const;
  std::size_t live_from(const std::string& address) const;

 private:
  struct Entry {
    std::string address;
    Phase phase = Phase::kWaiting;
    Clock::time_point since;  // when the phase began
    bool going = false;       // cut: its close is on the way
  };
  static bool droppable(const Entry& e) {
    return !e.going && (e.phase == Phase::kWaiting || e.phase == Phase::kReading);
  }
  // The droppable entry that has been in its phase longest (from address, unless it is empty),
  // or -1.
  int oldest_droppable(const std::string& address) const;

  ConnectionLimits limits_;
  std::map<int, Entry> entries_;
};

}  // namespace console
