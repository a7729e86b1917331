#include "telemetry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "platform.h"
#include "tracker.h"

int32_t dax_telemetry_fps = 0;
int32_t dax_telemetry_current = 0;
int sockfd = 0;
char message[kMessageSize];
sockaddr_in info;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// Waits until fd is ready for events or deadline passes; false on time-out or error.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int ready;
  do {
    ready = poll(&p, 1, remaining_ms(deadline));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// connect() on a non-blocking socket, given up at deadline.
bool connect_by(int fd, const sockaddr_in& to, Clock::time_point deadline) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINPROGRESS || !wait_ready(fd, POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

const char* message_keyword(int32_t type) {
  switch (type) {
    case kMessageInfo: return "info";
    case kMessageCount: return "count";
    case kMessageCurrent: return "current";
    case kMessageFps: return "fps";
    default: return nullptr;
  }
}

int format_message(int32_t type, int32_t value, char* out) {
  const char* keyword = message_keyword(type);
  if (!keyword) return -1;
  return std::snprintf(out, kMessageSize, "%d%s", value, keyword);
}

bool send_all(int fd, const char* data, std::size_t size, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | (timeout_ms >= 0 ? MSG_DONTWAIT : 0));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && timeout_ms >= 0) {
      if (!wait_ready(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (sent <= 0) return false;
    data += sent;
    size -= std::size_t(sent);
  }
  return true;
}

void socket_init() {
  sockfd = socket(AF_INET, SOCK_STREAM, 0);
  if (sockfd == -1) {
    LOG_DBG("Fail to create a socket.");
    std::exit(-1);
  }
  std::memset(&info, 0, sizeof info);
  info.sin_family = AF_INET;
  info.sin_addr.s_addr = inet_addr("127.0.0.1");
  info.sin_port = htons(kTelemetryPort);
}

void socket_send(int32_t type, int32_t value) {
  if (!message_keyword(type)) return;
  // The connection and the send share one bound, so four messages hold the loop at most
  // 4 * kMessageBoundMs however the receiver behaves.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kMessageBoundMs);
  sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sockfd == -1 || !connect_by(sockfd, info, deadline)) {
    LOG_DBG("Fail to connect to the socket.");
    if (sockfd != -1) close(sockfd);
    return;
  }
  format_message(type, value, message);
  LOG_DBG("Send Message: %s", message);
  // A failed or timed-out send loses the message; the log line above only tells that the
  // connection was made.
  send_all(sockfd, message, kMessageSize, remaining_ms(deadline));
  close(sockfd);
}

void report_step(std::size_t records, int64_t& report_start) {
  ++dax_telemetry_fps;
  const int64_t now = getms();
  if (now - report_start <= kReportWindowMs) return;

  // Counters are reset whether or not their messages arrived.
  dax_telemetry_fps /= kFpsDivisor;
  socket_send(kMessageFps, dax_telemetry_fps);
  dax_telemetry_fps = 0;
  dax_telemetry_current = static_cast<int32_t>(records);
  socket_send(kMessageCurrent, dax_telemetry_current);
  socket_send(kMessageCount, dax_telemetry_count);
  dax_telemetry_count = 0;
  socket_send(kMessageInfo, 0);
  report_start = now;
}
