#include "control.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "log.h"
#include "platform.h"
#include "tracker.h"

namespace {

// A socket that cannot be set up (port taken, say) is tried again this often.
constexpr auto kSetupRetry = std::chrono::seconds(2);
// Failing accepts back off from the first to the last pause instead of spinning.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(100);
constexpr auto kAcceptBackoffLast = std::chrono::milliseconds(1000);
// A client that connects and stays silent holds up later commands for this long at most.
constexpr timeval kReadTimeout{2, 0};

// RAII for a socket descriptor.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// One attempt at the listening socket; on failure *failure names the step and errno is set.
int try_listen(const char** failure) {
  Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) {
    *failure = "create";
    return -1;
  }
  // A restarted process binds at once, even while connections of its predecessor linger.
  const int on = 1;
  if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    *failure = "set SO_REUSEADDR on";
    return -1;
  }
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(kControlPort);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *failure = "bind";
    return -1;
  }
  if (listen(listener.get(), kControlBacklog) != 0) {
    *failure = "listen on";
    return -1;
  }
  return listener.release();
}

// Retries until the socket listens. Logs the first failure and each change of reason, not every
// attempt, so that a port taken for hours does not flood the log.
int listen_until_ready() {
  std::string last_failure;
  for (;;) {
    const char* step = "";
    const int fd = try_listen(&step);
    if (fd >= 0) {
      if (!last_failure.empty()) {
        LOG_DBG_AS("socket_server", "Control socket listens on port %d.", kControlPort);
      }
      return fd;
    }
    const std::string failure = std::string(step) + ": " + std::strerror(errno);
    if (failure != last_failure) {
      LOG_DBG_AS("socket_server",
                 "Fail to %s the control socket on port %d: %s; trying again every %d s.", step,
                 kControlPort, std::strerror(errno), int(kSetupRetry.count()));
      last_failure = failure;
    }
    std::this_thread::sleep_for(kSetupRetry);
  }
}

}  // namespace

std::string command_text(const char* data, ssize_t received) {
  if (received <= 0) return std::string();
  const std::size_t size = std::min(std::size_t(received), kControlReadSize);
  return std::string(data, strnlen(data, size));
}

int32_t command_value(const char* text, const char** rest) {
  static_assert(sizeof(long long) == 8, "the number saturates at the signed 64-bit limits");
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 0);
  *rest = end;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

std::string escape_for_log(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

void apply_command(const char* text) {
  const char* rest = text;
  const int32_t value = command_value(text, &rest);
  if (std::strcmp(rest, "lineleft") == 0) line_left.store(value, std::memory_order_relaxed);
  if (std::strcmp(rest, "lineright") == 0) line_right.store(value, std::memory_order_relaxed);
  if (std::strcmp(rest, "capture") == 0) dump_write();
}

void handle_received(const char* data, ssize_t received) {
  const std::string text = command_text(data, received);
  LOG_DBG_AS("socket_server", "Socket server got message: %s.", escape_for_log(text).c_str());
  apply_command(text.c_str());
}

void socket_server() {
  LOG_DBG("Enter.");
  char buffer[kControlReadSize];
  const Socket listener(listen_until_ready());
  auto backoff = kAcceptBackoffFirst;
  for (;;) {
    sockaddr_in peer;
    socklen_t peer_length = sizeof peer;
    const Socket connection(
        accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, kAcceptBackoffLast);
      continue;
    }
    backoff = kAcceptBackoffFirst;
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &kReadTimeout, sizeof kReadTimeout);
    ssize_t received;
    do {
      received = recv(connection.get(), buffer, sizeof buffer, 0);
    } while (received < 0 && errno == EINTR);
    // Nothing came within the time-out (or the read failed): the connection ends with a reset,
    // not an orderly close, which a client takes to mean its command was carried out. A command
    // held up on the way (its connection completed from a full backlog, its segment resent
    // seconds later) is so seen by its client as not taken.
    if (received < 0) {
      const linger reset{1, 0};
      setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    handle_received(buffer, received);
  }
}
