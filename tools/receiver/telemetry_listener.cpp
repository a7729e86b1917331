/*
 * Collects one telemetry message per TCP connection without blocking the caller's loop. A caller
 * polls what watch() lists, for no longer than ms_until_deadline(), then calls service(), which
 * accepts, reads and ends connections; wait() does all of that in one call. Bytes gather in a
 * Connection until it is whole, closed, broken, out of time or pushed out, and finish() then hands
 * them to message_event(). The assembler and poisoned_ carry over between connections, so messages
 * join a report in the order their connections end.
 */
#include "telemetry_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "endpoints.h"

namespace receiver {

namespace {
// Room in the kernel's queue for a burst of connections between two turns of the loop.
constexpr int kBacklog = 128;
}  // namespace

TelemetryListener::TelemetryListener(int port, Limits limits) : limits_(limits) {
  // With a cap of zero, accept_new() would ask close_idlest() to erase from an empty deque.
  if (limits_.max_connections == 0) limits_.max_connections = 1;
  // accept_new() accepts until nothing is left, so the listening socket must not block: the last
  // accept4() would stop the loop.
  listener_ = plumbing::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_.valid())
    throw std::runtime_error(std::string("cannot create a socket: ") + std::strerror(errno));
  const int on = 1;
  setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = protocol::loopback_address(uint16_t(port));
  if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_.get(), kBacklog) != 0) {
    throw std::runtime_error(std::string("cannot listen on ") + protocol::kReceiverAddress + ":" +
                             std::to_string(port) + ": " + std::strerror(errno));
  }
}

void TelemetryListener::watch(std::vector<pollfd>* fds) const {
  fds->push_back({listener_.get(), POLLIN, 0});
  for (const Connection& c : connections_) fds->push_back({c.fd.get(), POLLIN, 0});
}

int TelemetryListener::ms_until_deadline() const {
  if (connections_.empty()) return -1;
  Clock::time_point nearest = connections_.front().deadline;
  for (const Connection& c : connections_) nearest = std::min(nearest, c.deadline);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now());
  // The cast cuts off part of a millisecond, so one is added: 1.6 ms left gives 2, where 1 would
  // wake poll() before the deadline with nothing due. A deadline 5 ms past gives -4, raised to 0.
  return int(std::max<int64_t>(0, left.count() + 1));
}

std::vector<TelemetryListener::Event> TelemetryListener::wait(int timeout_ms) {
  std::vector<pollfd> fds;
  watch(&fds);
  const int deadline = ms_until_deadline();
  // The -1 for no connection is kept out: poll() would take it as a wait without end.
  if (deadline >= 0 && deadline < timeout_ms) timeout_ms = deadline;
  poll(fds.data(), fds.size(), timeout_ms);
  return service();
}

std::vector<TelemetryListener::Event> TelemetryListener::service() {
  std::vector<Event> events;
  accept_new(&events);
  const Clock::time_point now = Clock::now();
  for (auto it = connections_.begin(); it != connections_.end();) {
    // Reading comes before the deadline test, so bytes already here still count for a connection
    // whose time is up.
    if (read_some(&*it) || now >= it->deadline) {
      finish(*it, &events);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  // With a cap of 64 the notice can come again once 32 or fewer are open, so a count hovering at
  // the cap does not log it over and over.
  if (crowded_ && connections_.size() <= limits_.max_connections / 2) crowded_ = false;
  return events;
}

void TelemetryListener::accept_new(std::vector<Event>* events) {
  for (;;) {
    plumbing::Fd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) return;  // nothing more waiting (or a connection that reset at once)
    if (connections_.size() >= limits_.max_connections) close_idlest(events);
    const Clock::time_point now = Clock::now();
    // The deadline is fixed here; read_some() moves only last_activity, so a trickle of bytes
    // cannot prolong a connection.
    connections_.push_back({std::move(fd), "", now + limits_.read_timeout, now});
  }
}

bool TelemetryListener::read_some(Connection* c) {
  char chunk[protocol::kMessageSize];
  while (c->bytes.size() < protocol::kMessageSize) {
    const ssize_t n = recv(c->fd.get(), chunk, protocol::kMessageSize - c->bytes.size(), 0);
    if (n > 0) {
      c->bytes.append(chunk, std::size_t(n));
      c->last_activity = Clock::now();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0 && errno == EINTR) continue;
    return true;  // the peer closed, or the connection broke
  }
  return true;
}

void TelemetryListener::close_idlest(std::vector<Event>* events) {
  auto idlest = std::min_element(
      connections_.begin(), connections_.end(),
      [](const Connection& a, const Connection& b) { return a.last_activity < b.last_activity; });
  if (!crowded_) {
    crowded_ = true;
    Event notice;
    notice.line = "telemetry: " + std::to_string(limits_.max_connections) +
                  " connections open at once; closing the one idle longest for each new one";
    events->push_back(notice);
  }
  // What the closed connection had sent is still parsed, and before the erase, which ends the
  // reference.
  finish(*idlest, events);
  connections_.erase(idlest);
}

void TelemetryListener::finish(const Connection& c, std::vector<Event>* events) {
  // A connection that brought nothing is no message: a peer that only knocked is not logged.
  if (c.bytes.empty()) return;
  events->push_back(message_event(c.bytes));
}

TelemetryListener::Event TelemetryListener::message_event(const std::string& bytes) {
  Event event;
  const protocol::Parsed parsed = protocol::parse_message(bytes.data(), bytes.size());
  if (!parsed.message) {
    event.problem = parsed.error;
    event.line = parsed.error + "; skipped";
    return event;
  }
  event.message = parsed.message;
  // Cleared before the value check, so a bad fps value poisons the report it opens.
  if (parsed.message->kind == protocol::Kind::fps) poisoned_ = false;  // a new report begins
  const std::string bad_value = protocol::value_problem(*parsed.message);
  const protocol::ReportAssembler::Step step = assembler_.add(*parsed.message);
  if (!bad_value.empty()) {
    // The message keeps its place in the report's order, but the report it belongs to is
    // skipped: a total never takes a value tripline cannot send.
    poisoned_ = true;
    event.problem = "malformed message: " + bad_value;
    event.line = event.problem + "; report skipped";
    return event;
  }
  event.problem = event.line = step.warning;
  if (step.report && poisoned_) {
    poisoned_ = false;  // said when its bad value came
    return event;
  }
  event.report = step.report;
  return event;
}

}  // namespace receiver
