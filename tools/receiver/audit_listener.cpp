/*
 * Accepts audit records as text lines on a Unix stream socket and answers each processed line as
 * taken or refused. It is driven by the caller's poll loop: watch() adds the descriptors,
 * ms_until_deadline() bounds the wait, and service() accepts peers, serves each connection and
 * returns lines to log. service() needs no poll results, because every socket is non-blocking and
 * is simply tried. The take callback decides on each parsed record, and an empty string from it
 * means accepted.
 */
#include "audit_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "audit_wire.h"

namespace receiver {

namespace {
constexpr int kBacklog = 16;
}  // namespace

AuditListener::AuditListener(std::string path, Limits limits)
    : path_(std::move(path)), limits_(limits) {
  // With a limit of 0, service() would look for a connection to evict in an empty list and erase
  // its end iterator.
  if (limits_.max_connections == 0) limits_.max_connections = 1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs a terminating zero inside sun_path, so a length equal to the array's size is
  // already too long.
  if (path_.empty() || path_.size() >= sizeof address.sun_path)
    throw std::runtime_error("--audit-socket " + path_ + ": not a usable socket path");
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  struct stat st {};
  // lstat judges a symbolic link as itself, so a link to a socket is refused too.
  if (lstat(path_.c_str(), &st) == 0) {
    // Only our own leftover socket goes; a file or another user's socket is not ours to remove.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
      throw std::runtime_error("--audit-socket " + path_ +
                               " exists and is not a socket of this user; refusing to replace it");
    unlink(path_.c_str());
  }
  listener_ = plumbing::Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_.valid())
    throw std::runtime_error(std::string("cannot create a socket: ") + std::strerror(errno));
  // The mode is set between bind and listen: connections are refused until listen, so no peer gets
  // in under the permissions the umask left.
  if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path_.c_str(), 0660) != 0 || listen(listener_.get(), kBacklog) != 0) {
    throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
  }
}

AuditListener::~AuditListener() {
  if (listener_.valid()) unlink(path_.c_str());
}

void AuditListener::watch(std::vector<pollfd>* fds) const {
  fds->push_back({listener_.get(), POLLIN, 0});
  for (const Connection& c : connections_) fds->push_back({c.fd.get(), POLLIN, 0});
}

int AuditListener::ms_until_deadline() const {
  // A negative time-out lets poll wait indefinitely, which is right when no deadline is pending.
  if (connections_.empty()) return -1;
  Clock::time_point nearest = connections_.front().deadline;
  for (const Connection& c : connections_) nearest = std::min(nearest, c.deadline);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now());
  // The cast rounds down, so 0.4 ms left would become 0 and make the loop spin until the deadline;
  // adding 1 wakes it just after. A deadline already past gives 0.
  return int(std::max<int64_t>(0, left.count() + 1));
}

std::vector<std::string> AuditListener::service(const Take& take) {
  std::vector<std::string> log;
  for (;;) {
    plumbing::Fd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) break;
    // A full table drops the connection that has been quiet longest, so idle peers cannot keep a
    // new one out.
    if (connections_.size() >= limits_.max_connections) {
      connections_.erase(std::min_element(connections_.begin(), connections_.end(),
                                          [](const Connection& a, const Connection& b) {
                                            return a.last_activity < b.last_activity;
                                          }));
    }
    const Clock::time_point now = Clock::now();
    // The deadline is fixed on accept and activity does not extend it; last_activity only serves
    // the eviction above.
    connections_.push_back({std::move(fd), "", 0, now + limits_.deadline, now});
  }
  const Clock::time_point now = Clock::now();
  for (auto it = connections_.begin(); it != connections_.end();) {
    // Serving comes before the deadline test, so lines that have already arrived are still handled
    // on the last pass.
    if (serve(&*it, take, &log) || now >= it->deadline) {
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  return log;
}

// Returns true when the connection is to be closed.
bool AuditListener::serve(Connection* c, const Take& take, std::vector<std::string>* log) {
  char chunk[4096];
  bool closed = false;
  for (;;) {
    const ssize_t n = recv(c->fd.get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      c->bytes.append(chunk, std::size_t(n));
      c->last_activity = Clock::now();
      // What is left stays in the kernel's buffer and makes the next poll return at once, so one
      // fast sender cannot hold the loop.
      if (c->bytes.size() > protocol::kMaxAuditLine * 4) break;  // answer before reading more
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of stream and real errors both count as closed, but complete lines already received are
    // still processed and answered below.
    closed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    break;
  }
  std::string answers;
  std::size_t at = 0;
  for (std::size_t newline; (newline = c->bytes.find('\n', at)) != std::string::npos;
       at = newline + 1) {
    // The count belongs to the connection and carries over from one pass to the next.
    if (++c->lines > protocol::kAuditLinesPerRound) return true;
    const std::string line = c->bytes.substr(at, newline - at);
    std::string why;
    const auto record = line.size() <= protocol::kMaxAuditLine
                            ? protocol::parse_audit_record(line, &why)
                            : std::nullopt;
    if (!record && why.empty()) why = "longer than " + std::to_string(protocol::kMaxAuditLine);
    if (record) why = take(*record);
    if (why.empty()) {
      answers += std::string(protocol::kAuditTaken) + "\n";
    } else {
      // Said once per reason: a peer that keeps sending the same bad line fills no log.
      if (why != last_refusal_) log->push_back("audit window refused: " + why);
      // One reason is remembered for all connections together, so the sequence A, A, B, A logs
      // three lines.
      last_refusal_ = why;
      answers += protocol::kAuditRefused + why + "\n";
    }
  }
  // Keeps the unfinished tail for the next pass: after "a\nb\nc" at is 4 and "c" remains.
  c->bytes.erase(0, at);
  if (c->bytes.size() > protocol::kMaxAuditLine) return true;  // no line break in sight
  // Unsent answers are not queued, so a partial send also ends the connection. MSG_NOSIGNAL turns
  // a vanished peer into an error instead of a SIGPIPE.
  if (!answers.empty() && send(c->fd.get(), answers.data(), answers.size(),
                               MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(answers.size()))
    return true;  // a peer that does not read its answers loses its connection
  return closed;
}

}  // namespace receiver
