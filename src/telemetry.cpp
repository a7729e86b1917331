#include "telemetry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

// A receiver that stops accepting must not hold up the frame loop for long: the connection and
// the send of one message each get about a second.
constexpr int kConnectTimeoutMs = 1000;
constexpr timeval kSendTimeout{1, 0};

bool set_blocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// connect() bounded by kConnectTimeoutMs; the socket is blocking again afterwards.
bool connect_bounded(int fd, const sockaddr_in& to) {
  if (!set_blocking(fd, false)) return false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&p, 1, kConnectTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  return set_blocking(fd, true);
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

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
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
  sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sockfd == -1 || !connect_bounded(sockfd, info)) {
    LOG_DBG("Fail to connect to the socket.");
    if (sockfd != -1) close(sockfd);
    return;
  }
  format_message(type, value, message);
  LOG_DBG("Send Message: %s", message);
  setsockopt(sockfd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
  // A failed or timed-out send loses the message; the log line above only tells that the
  // connection was made.
  send_all(sockfd, message, kMessageSize);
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
