// Loopback TCP for tests: a listening socket, a connection that closes itself, and one control
// command sent the way tripline's control server expects it. Every timeout is native time,
// scaled by the time factor (test_time.h).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "connect.h"
#include "descriptor.h"
#include "endpoints.h"

namespace testsupport {

using protocol::kControlPort;
using protocol::kTelemetryPort;
using protocol::loopback_address;

// A loopback TCP connection, closed on destruction.
class Connection {
 public:
  explicit Connection(int fd = -1) : fd_(fd) {}
  int fd() const { return fd_.get(); }
  bool open() const { return fd_.valid(); }
  void close_now() { fd_.reset(); }
  // Closes with a reset (SO_LINGER 0) instead of a FIN.
  void reset();

 private:
  plumbing::Fd fd_;
};

// A loopback TCP port that nothing listens on at the moment of asking, below the ports of
// outgoing connections and not given before in this process: for a peer the test starts on a
// port of its own (a broker, a receiver on --port).
uint16_t free_loopback_port();

// A socket listening on 127.0.0.1:port (0: any free port, which *bound_port then gets); not valid
// when the port cannot be had.
plumbing::Fd listen_loopback(uint16_t port, int backlog, uint16_t* bound_port = nullptr,
                             bool reuse_address = true);

// Connect to 127.0.0.1:port, retried until timeout (a server that is still starting refuses).
Connection connect_loopback(uint16_t port, std::chrono::milliseconds timeout);

// Connects `connections` clients to a listener on port that never accepts, and waits until its
// accept queue is full (one of them is in it), so that the next client finds no room. false when
// that did not happen within timeout.
bool fill_accept_queue(uint16_t port, int connections, std::vector<Connection>* fillers,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

// One connection that sends text and closes; false when the one connect or the send fails.
bool send_text(uint16_t port, const std::string& text);

struct Delivery {
  bool connected = false;
  bool sent = false;            // every byte went out
  std::size_t reply_bytes = 0;  // what the server sent back; it must send nothing
  bool closed_by_server = false;
  bool reset = false;  // ended by a reset: nothing read in time, or bytes left unread
};
// One control command: connect (retried until timeout), send bytes, then wait up to timeout for
// the server to close, which it does only after carrying the command out.
Delivery send_command(const std::string& bytes,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport
