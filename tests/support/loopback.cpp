#include "loopback.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "process.h"

namespace testsupport {

void Connection::reset() {
  if (!open()) return;
  const linger abort_on_close{1, 0};
  ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  close_now();
}

namespace {

// Where the kernel's ports for outgoing connections begin (32768 unless set otherwise).
int ephemeral_ports_begin() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int begin = 0;
  return in >> begin && begin > 11000 ? begin : 32768;
}

bool can_bind(uint16_t port) {
  const plumbing::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback_address(port);
  return fd.valid() &&
         ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

// Below the ports of outgoing connections: a port the kernel hands out for bind(0) is one that
// any connection made before the peer binds it may take as its own (a sink's to its broker took
// its metrics port once), and never the same one twice in this process.
uint16_t free_loopback_port() {
  static std::mutex lock;
  static std::set<uint16_t> given;
  static std::mt19937 pick{std::random_device{}()};
  const std::lock_guard<std::mutex> hold(lock);
  std::uniform_int_distribution<int> ports(10000, ephemeral_ports_begin() - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const uint16_t port = uint16_t(ports(pick));
    if (!given.count(port) && can_bind(port)) {
      given.insert(port);
      return port;
    }
  }
  return 0;
}

plumbing::Fd listen_loopback(uint16_t port, int backlog, uint16_t* bound_port, bool reuse_address) {
  plumbing::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (reuse_address) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback_address(port);
  socklen_t length = sizeof address;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), backlog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return plumbing::Fd();
  if (bound_port) *bound_port = ntohs(address.sin_port);
  return fd;
}

Connection connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
  // The deadline that wait_until keeps too.
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  Connection result;
  wait_until(
      [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        plumbing::Fd fd = plumbing::connect_within(loopback_address(port),
                                                   std::max(left, std::chrono::milliseconds(1)));
        if (!fd.valid()) return false;
        result = Connection(fd.release());
        return true;
      },
      timeout);
  return result;
}

bool fill_accept_queue(uint16_t port, int connections, std::vector<Connection>* fillers,
                       std::chrono::milliseconds timeout) {
  const sockaddr_in address = loopback_address(port);
  for (int i = 0; i < connections; ++i) {
    fillers->emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers->back().fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  // A connection whose handshake completed is in the queue; later ones wait for room.
  return wait_until(
      [&] {
        for (const Connection& c : *fillers) {
          pollfd p{c.fd(), POLLOUT, 0};
          if (::poll(&p, 1, 0) == 1 && p.revents == POLLOUT) return true;
        }
        return false;
      },
      timeout);
}

bool send_text(uint16_t port, const std::string& text) {
  // One attempt: a refusal comes at once, a full accept queue holds the connect up to its bound.
  const plumbing::Fd fd =
      plumbing::connect_within(loopback_address(port), scaled(std::chrono::seconds(5)));
  return fd.valid() &&
         ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

Delivery send_command(const std::string& bytes, std::chrono::milliseconds timeout) {
  Delivery d;
  Connection c = connect_loopback(kControlPort, timeout);
  if (!c.open()) return d;
  d.connected = true;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(c.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // a server that closed after its one read resets the rest
    sent += std::size_t(n);
  }
  d.sent = sent == bytes.size();
  // With bytes to read the server closes first, as a client that waits for the close would
  // see it; with none it needs our end of stream.
  if (bytes.empty()) ::shutdown(c.fd(), SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(c.fd(), chunk, sizeof chunk, 0);
    if (n > 0) {
      d.reply_bytes += std::size_t(n);
      continue;
    }
    d.closed_by_server = true;  // end of stream, or a reset for bytes it never read
    d.reset = n < 0 && errno == ECONNRESET;
    break;
  }
  return d;
}

}  // namespace testsupport
