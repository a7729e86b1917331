// tripline's telemetry port (protocol/endpoints.h, protocol/telemetry_message.h): one message per
// connection. Connections are served side by side from the receiver's one loop, each within its
// own deadline, and at most max_connections at once: when a new one comes and all are taken, the
// one idle longest is closed to make room. So idle, slow or silent peers never delay tripline's
// messages, which arrive whole the moment their connection does. Whole messages are checked
// (values tripline can send) and grouped into reports.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "descriptor.h"
#include "telemetry_message.h"

namespace receiver {

class TelemetryListener {
 public:
  struct Limits {
    std::size_t max_connections = 64;
    // A sender that stalls mid-message holds its own connection this long at most.
    std::chrono::milliseconds read_timeout{2000};
  };
  // Listens on the receiver's address; throws std::runtime_error with one line when it cannot.
  explicit TelemetryListener(int port) : TelemetryListener(port, Limits{}) {}
  TelemetryListener(int port, Limits limits);

  struct Event {
    std::optional<protocol::Message> message;  // a whole message came
    std::optional<protocol::Report> report;    // and completed this report
    std::string problem;  // why a message was skipped or broke a report; "" when none
    std::string line;     // the line to log ("" for none): the problem, or a notice
  };

  // The listening socket and every open connection, for the caller's poll.
  void watch(std::vector<pollfd>* fds) const;
  // Milliseconds until the nearest connection deadline; -1 when no connection is open.
  int ms_until_deadline() const;
  // After the caller's poll: takes new connections, reads what came, ends connections whose
  // message is whole or whose time is up. The events in the order the messages came.
  std::vector<Event> service();
  // Waits up to timeout_ms on the port alone, then serves it (for a caller without a loop).
  std::vector<Event> wait(int timeout_ms);
  std::size_t open_connections() const { return connections_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    plumbing::Fd fd;
    std::string bytes;
    Clock::time_point deadline;
    Clock::time_point last_activity;
  };
  void accept_new(std::vector<Event>* events);
  // Reads what is there; true when the connection is done (whole, closed by the peer, or broken).
  static bool read_some(Connection* c);
  void close_idlest(std::vector<Event>* events);
  void finish(const Connection& c, std::vector<Event>* events);
  Event message_event(const std::string& bytes);

  Limits limits_;
  plumbing::Fd listener_;
  std::deque<Connection> connections_;  // in the order they were accepted
  protocol::ReportAssembler assembler_;
  bool poisoned_ = false;  // a value of the report under way was out of bounds
  bool crowded_ = false;   // the cap was reached and said so; said again after it eased
};

}  // namespace receiver
