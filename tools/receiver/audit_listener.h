// The receiver's audit socket (protocol/audit_wire.h): tripline-audit's windows, taken from a
// Unix stream socket and answered line by line. Served from the receiver's loop like the
// telemetry port: at most max_connections at once (a new one closes the one idle longest), each
// within its own deadline, lines of bounded length, a bounded count per connection.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "audit_record.h"
#include "descriptor.h"

namespace receiver {

class AuditListener {
 public:
  struct Limits {
    std::size_t max_connections = 8;
    std::chrono::milliseconds deadline{2000};
  };
  // Listens at path (mode 0660). A socket left there by an earlier receiver of this user is
  // replaced; anything else there is refused: throws std::runtime_error with one line.
  explicit AuditListener(std::string path) : AuditListener(std::move(path), Limits{}) {}
  AuditListener(std::string path, Limits limits);
  ~AuditListener();
  AuditListener(const AuditListener&) = delete;
  AuditListener& operator=(const AuditListener&) = delete;

  // Takes one window; "" when it is in the ledger (or was already), else why it never will be.
  using Take = std::function<std::string(const protocol::AuditRecord&)>;
  void watch(std::vector<pollfd>* fds) const;
  int ms_until_deadline() const;
  // After the caller's poll: new connections, their lines taken and answered. The lines to log.
  std::vector<std::string> service(const Take& take);

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    plumbing::Fd fd;
    std::string bytes;
    std::size_t lines = 0;
    Clock::time_point deadline, last_activity;
  };
  // True when the connection is done.
  bool serve(Connection* c, const Take& take, std::vector<std::string>* log);

  std::string path_;
  Limits limits_;
  plumbing::Fd listener_;
  std::deque<Connection> connections_;
  std::string last_refusal_;
};

}  // namespace receiver
