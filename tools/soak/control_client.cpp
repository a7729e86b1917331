/*
 * Delivers a command over a TCP connection of its own and tells from how that connection ends
 * whether the server took it.
 */
#include "control_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "command.h"
#include "connect.h"
#include "endpoints.h"

namespace soak {

using namespace std::chrono_literals;

bool deliver(const Command& command) {
  const plumbing::Fd fd =
      plumbing::connect_within(protocol::loopback_address(protocol::kControlPort), 3s);
  if (!fd.valid()) return false;
  if (command.kind == Command::Kind::kReset) {
    // Linger on with zero seconds makes the close send a reset instead of an orderly end.
    const linger abort_on_close{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    return true;
  }
  // With no bytes to send, closing the sending side shows the server that nothing will follow.
  if (!command.bytes.empty())
    ::send(fd.get(), command.bytes.data(), command.bytes.size(), MSG_NOSIGNAL);
  else
    ::shutdown(fd.get(), SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  char chunk[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    // A timeout or an interrupted poll only leads back to the deadline check.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n == 0) return true;
    if (n < 0) return !protocol::reset_means_not_taken(command.bytes.size());
  }
  return false;
}

}  // namespace soak
