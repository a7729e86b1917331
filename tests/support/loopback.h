// Loopback TCP clients for tests: a connection that closes itself, and one control command sent
// the way tripline's control server expects it.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "endpoints.h"

namespace testsupport {

using protocol::kControlPort;
using protocol::kTelemetryPort;
using protocol::loopback_address;

// A loopback TCP connection, closed on destruction.
class Connection {
 public:
  explicit Connection(int fd = -1) : fd_(fd) {}
  ~Connection();
  Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Connection& operator=(Connection&& other) noexcept;
  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close_now();
  // Closes with a reset (SO_LINGER 0) instead of a FIN.
  void reset();

 private:
  int fd_;
};

// Blocking connect to the loopback address and port, retried until timeout.
Connection connect_loopback(uint16_t port, std::chrono::milliseconds timeout);

struct Delivery {
  bool connected = false;
  bool sent = false;            // every byte went out
  std::size_t reply_bytes = 0;  // what the server sent back; it must send nothing
  bool closed_by_server = false;
};
// One control command: connect (retried until timeout), send bytes, then wait up to timeout for
// the server to close, which it does only after carrying the command out.
Delivery send_command(const std::string& bytes,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport
