/*
 * Receives telemetry on a background thread and totals the reports. serve() takes one connection
 * at a time, reads one message from it and hands it to an assembler that says when a report is
 * complete. For each fps message it also keeps the last released frame, read from shared memory
 * through ReleaseMark. totals_ is shared with callers of totals() and is guarded by lock_.
 */
#include "report_receiver.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "connect.h"
#include "endpoints.h"
#include "exchange_layout.h"
#include "soak_logic.h"
#include "telemetry_message.h"

namespace soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

uint64_t ReleaseMark::sequence() {
  // Shrunk under us it reads as zeros (the guard): mapped anew.
  if (mapping_.mapped() && (mapping_.replaced(shm_) || !mapping_.intact())) mapping_.reset();
  // The new mapping stays in m until its header validates, so a failed attempt leaves mapping_
  // empty and the next call tries again.
  if (!mapping_.mapped()) {
    bool missing = false;
    protocol::SharedMapping m;
    if (!m.open_existing(shm_, &missing).empty()) return 0;
    if (!protocol::validate_header(m.base(), m.size()).empty()) return 0;
    mapping_ = std::move(m);
  }
  auto& h = *static_cast<protocol::ExchangeHeader*>(mapping_.base());
  return protocol::mark_sequence(h.released.load(), h.generation.load());
}

namespace {

plumbing::Fd listen_telemetry() {
  plumbing::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (fd.valid()) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = protocol::loopback_address(protocol::kTelemetryPort);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), 16) != 0)
    throw std::runtime_error(std::string("cannot listen on ") + protocol::kReceiverAddress + ":" +
                             std::to_string(protocol::kTelemetryPort) + " for telemetry: " +
                             std::strerror(errno) + " (is another receiver or soak running?)");
  return fd;
}

}  // namespace

ReportReceiver::ReportReceiver(ReleaseMark& mark) : listener_(listen_telemetry()), mark_(mark) {
  thread_ = std::thread([this] { serve(); });
}

ReportReceiver::~ReportReceiver() {
  // An idle serve() notices within about 100 ms; one in the middle of a message first finishes
  // that, which can take about 2 s.
  stop_ = true;
  thread_.join();
}

ReportReceiver::Totals ReportReceiver::totals() const {
  std::lock_guard<std::mutex> hold(lock_);
  return totals_;
}

void ReportReceiver::serve() {
  protocol::ReportAssembler assembler;
  // Kept from one connection to the next, as a later message may complete the report.
  uint64_t frames = 0;
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const plumbing::Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.valid()) continue;
    // Taken right after the accept, so time spent reading the message cannot let a later frame
    // slip in.
    const uint64_t released = mark_.sequence();
    std::string bytes;
    const auto deadline = Clock::now() + 2s;
    // Larger than a message, so surplus bytes reach parse_message instead of being cut off.
    char chunk[2 * protocol::kMessageSize];
    while (bytes.size() < protocol::kMessageSize && Clock::now() < deadline) {
      pollfd q{c.get(), POLLIN, 0};
      if (::poll(&q, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(c.get(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      bytes.append(chunk, std::size_t(n));
    }
    const protocol::Parsed parsed = protocol::parse_message(bytes.data(), bytes.size());
    // Locked only after the reads, so a slow sender does not hold up totals().
    std::lock_guard<std::mutex> hold(lock_);
    if (!parsed.message) {
      ++totals_.broken;
      continue;
    }
    // A report covers the frames released up to its fps message.
    if (parsed.message->kind == protocol::Kind::fps) frames = released;
    const auto step = assembler.add(*parsed.message);
    if (!step.warning.empty()) ++totals_.broken;
    if (!step.report) continue;
    ++totals_.reports;
    totals_.crossings += step.report->count;
    totals_.frames_at_last_report = frames;
  }
}

}  // namespace soak
