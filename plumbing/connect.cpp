/*
 * Starts a non-blocking connect, waits for its outcome with poll until a deadline, and hands the
 * socket back in blocking mode. Failures go through one lambda that fills *error when given and
 * returns an invalid Fd, while the local Fd closes the socket on the way out.
 */
#include "connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace plumbing {

Fd connect_within(const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout,
                  std::string* error) {
  const auto failed = [&](const std::string& why) {
    if (error) *error = why;
    return Fd();
  };
  Fd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed(std::strerror(errno));
  if (::connect(fd.get(), address, length) != 0) {
    if (errno != EINPROGRESS) return failed(std::strerror(errno));
    // Fixed once, with the time left worked out anew each round, so signals that interrupt poll
    // cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return failed("timed out");
      pollfd p{fd.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, int(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return failed(std::strerror(errno));
      if (ready == 0) return failed("timed out");
      break;
    }
    // Writable means only that the attempt is over; SO_ERROR tells how it ended, with 0 for
    // connected or, say, ECONNREFUSED.
    int so_error = 0;
    socklen_t so_length = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_length) != 0)
      return failed(std::strerror(errno));
    if (so_error != 0) return failed(std::strerror(so_error));
  }
  // Blocking again: the callers' sends and reads bound themselves with poll.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return failed(std::strerror(errno));
  return fd;
}

Fd connect_within(const sockaddr_in& address, std::chrono::milliseconds timeout,
                  std::string* error) {
  return connect_within(reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout,
                        error);
}

}  // namespace plumbing
