#include "telemetry_listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "endpoints.h"

namespace receiver {

namespace {

using Clock = std::chrono::steady_clock;

// A sender that stalls mid-message cannot hold up the next one for longer than this.
constexpr int kReadTimeoutMs = 2000;

// Reads until kMessageSize bytes, the end of the stream or the read time-out.
std::string read_message(int fd) {
  std::string bytes;
  char chunk[protocol::kMessageSize];
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  while (bytes.size() < protocol::kMessageSize) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = recv(fd, chunk, protocol::kMessageSize - bytes.size(), 0);
    if (n <= 0) break;
    bytes.append(chunk, std::size_t(n));
  }
  return bytes;
}

}  // namespace

TelemetryListener::TelemetryListener(int port) {
  listener_ = plumbing::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_.valid())
    throw std::runtime_error(std::string("cannot create a socket: ") + std::strerror(errno));
  const int on = 1;
  setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = protocol::loopback_address(uint16_t(port));
  if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_.get(), 16) != 0) {
    throw std::runtime_error(std::string("cannot listen on ") + protocol::kReceiverAddress + ":" +
                             std::to_string(port) + ": " + std::strerror(errno));
  }
}

TelemetryListener::Event TelemetryListener::next(int timeout_ms) {
  Event event;
  pollfd p{listener_.get(), POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return event;
  const plumbing::Fd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection.valid()) return event;
  const std::string bytes = read_message(connection.get());
  const protocol::Parsed parsed = protocol::parse_message(bytes.data(), bytes.size());
  if (!parsed.message) {
    event.problem = parsed.error;
    event.line = parsed.error + "; skipped";
    return event;
  }
  event.message = parsed.message;
  const protocol::ReportAssembler::Step step = assembler_.add(*parsed.message);
  event.problem = event.line = step.warning;
  event.report = step.report;
  return event;
}

}  // namespace receiver
