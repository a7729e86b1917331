#include "report_receiver.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "connect.h"
#include "exchange_layout.h"
#include "soak_logic.h"

namespace soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

uint64_t ReleaseMark::sequence() {
  if (!mapping_.mapped()) {
    bool missing = false;
    board::SharedMapping m;
    if (!m.open_existing(shm_, &missing).empty()) return 0;
    if (!board::validate_header(m.base(), m.size()).empty()) return 0;
    mapping_ = std::move(m);
  }
  auto& h = *static_cast<board::ExchangeHeader*>(mapping_.base());
  return board::mark_sequence(h.released.load(), h.generation.load());
}

namespace {

plumbing::Fd listen_telemetry() {
  plumbing::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (fd.valid()) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = plumbing::loopback_address(kTelemetryPort);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), 16) != 0)
    throw std::runtime_error(std::string("cannot listen on 127.0.0.1:8700 for telemetry: ") +
                             std::strerror(errno) + " (is another receiver or soak running?)");
  return fd;
}

}  // namespace

ReportReceiver::ReportReceiver(ReleaseMark& mark) : listener_(listen_telemetry()), mark_(mark) {
  thread_ = std::thread([this] { serve(); });
}

ReportReceiver::~ReportReceiver() {
  stop_ = true;
  thread_.join();
}

ReportReceiver::Totals ReportReceiver::totals() const {
  std::lock_guard<std::mutex> hold(lock_);
  return totals_;
}

void ReportReceiver::serve() {
  static const char* const order[] = {"fps", "current", "count", "info"};
  int next = 0;
  long count = 0;
  uint64_t frames = 0;
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const plumbing::Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.valid()) continue;
    const uint64_t released = mark_.sequence();
    std::string bytes;
    const auto deadline = Clock::now() + 2s;
    char chunk[2048];
    while (bytes.size() < 1024 && Clock::now() < deadline) {
      pollfd q{c.get(), POLLIN, 0};
      if (::poll(&q, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(c.get(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      bytes.append(chunk, std::size_t(n));
    }
    const auto message = parse_telemetry(bytes.substr(0, bytes.find('\0')));
    std::lock_guard<std::mutex> hold(lock_);
    if (bytes.size() != 1024 || !message || message->keyword != order[next]) {
      ++totals_.broken;
      next = message && message->keyword == "fps" ? 1 : 0;
      if (next == 1) frames = released;
      continue;
    }
    if (next == 0) frames = released;
    if (next == 2) count = message->value;
    if (++next == 4) {
      next = 0;
      ++totals_.reports;
      totals_.crossings += count;
      totals_.frames_at_last_report = frames;
    }
  }
}

}  // namespace soak
