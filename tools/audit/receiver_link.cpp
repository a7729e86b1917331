/*
 * Hands finished windows to the receiver over a Unix stream socket, from a thread of its own. send
 * numbers and queues a window; run wakes, and round copies a batch, sends it on a fresh connection
 * and removes the windows that were answered. mutex_ guards the queue and the stop flag and is not
 * held during socket work, so send does not wait for the receiver. A failed round leaves the
 * unanswered windows queued for the next try, so a window whose answer got lost is sent again.
 */
#include "receiver_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "audit_wire.h"
#include "descriptor.h"

namespace audit {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kRetry{1000};
// A round's answers come within this, or the connection is given up and the round tried again.
constexpr std::chrono::milliseconds kAnswerTimeout{2000};

}  // namespace

// A limit of 0 is raised to 1, or send would drop each window as soon as it was queued. thread_ is
// the last member, so everything run uses is built before the thread starts.
ReceiverLink::ReceiverLink(std::string socket_path, Log log, std::size_t max_waiting)
    : path_(std::move(socket_path)),
      log_(std::move(log)),
      max_waiting_(max_waiting == 0 ? 1 : max_waiting),
      thread_([this] { run(); }) {}

ReceiverLink::~ReceiverLink() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so that run cannot miss it between testing its wait condition and going
    // to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // The thread has ended, so the queue is read here without the lock.
  if (!waiting_.empty()) {
    log_(std::to_string(waiting_.size()) + " windows could not be handed to the receiver at " +
         path_ + " before the stop");
  }
}

void ReceiverLink::send(const protocol::AuditRecord& record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.emplace_back(next_number_++, protocol::audit_record_json(record) + "\n");
    if (waiting_.size() > max_waiting_) {
      // The window dropped may be in a batch being sent right now; round copes because it removes
      // by number. The messages come at totals of 1, 101, 201 and so on.
      waiting_.pop_front();
      if (dropped_++ % 100 == 0)  // the first drop, then every hundredth
        log_(std::to_string(dropped_) + " windows dropped unsent: the receiver at " + path_ +
             " has taken none of the last " + std::to_string(max_waiting_));
    }
  }
  wake_.notify_all();
}

// Windows in a round under way are included until their answers are in.
std::size_t ReceiverLink::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

// Called from the sending thread alone, so problem_ needs no lock. It starts empty, which keeps a
// first round that succeeds silent.
void ReceiverLink::say_once(const std::string& why) {
  if (why == problem_) return;
  if (why.empty())
    log_("the receiver at " + path_ + " takes the windows again");
  else
    log_("receiver at " + path_ + ": " + why + "; windows wait, trying again every second");
  problem_ = why;
}

void ReceiverLink::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  Clock::time_point stop_by{};
  for (;;) {
    // The zero time point means "no stop seen yet", so the linger period is fixed once. It is
    // tested between rounds only, and a round begun just before its end may run past it.
    if (stopping_ && stop_by == Clock::time_point{}) stop_by = Clock::now() + linger;
    if (stopping_ && (waiting_.empty() || Clock::now() >= stop_by)) return;
    if (waiting_.empty()) {
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      continue;
    }
    // round takes the same non-recursive mutex itself, so it must be free here.
    lock.unlock();
    const std::string why = round();
    say_once(why);
    lock.lock();
    // A new window does not shorten the retry pause, as the condition looks at stopping_ alone; a
    // stop ends it at once.
    if (!why.empty()) wake_.wait_for(lock, kRetry, [this] { return stopping_; });
  }
}

std::string ReceiverLink::round() {
  std::vector<std::string> lines;
  uint64_t first = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Windows enter at the back and leave at the front, so numbers in the queue have no gaps and
    // line i of the batch is number first + i.
    if (!waiting_.empty()) first = waiting_.front().first;
    for (std::size_t i = 0; i < waiting_.size() && i < protocol::kAuditLinesPerRound; ++i)
      lines.push_back(waiting_[i].second);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too, since the copy below includes the terminating zero.
  if (path_.size() >= sizeof address.sun_path) return "the socket path is too long";
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  plumbing::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::string("cannot create a socket: ") + std::strerror(errno);
  // A Unix socket connects at once or not at all: a full backlog is EAGAIN, not a wait.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::string("cannot connect: ") + std::strerror(errno);
  timeval timeout{long(kAnswerTimeout.count() / 1000), long(kAnswerTimeout.count() % 1000) * 1000};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string bytes;
  for (const std::string& line : lines) bytes += line;
  // A partial send counts as a failure: nothing has left the queue, and the batch is sent again
  // from its start.
  if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
    return std::string("cannot send the windows: ") + std::strerror(errno);
  // Each answer in turn: a window leaves the queue only once the receiver has answered for it.
  std::string answers;
  std::size_t answered = 0;
  std::string refusal;
  // One deadline for all the answers together, so a receiver that trickles bytes cannot hold the
  // round open.
  const auto deadline = Clock::now() + kAnswerTimeout;
  while (answered < lines.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
    char chunk[1024];
    const ssize_t n = recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answers.append(chunk, std::size_t(n));
    // A read may bring several answers or part of one. Whole lines are taken off and the rest
    // waits for the next read.
    for (std::size_t newline; (newline = answers.find('\n')) != std::string::npos;) {
      const std::string answer = answers.substr(0, newline);
      answers.erase(0, newline + 1);
      if (answer.rfind(protocol::kAuditRefused, 0) == 0)
        refusal = answer.substr(std::strlen(protocol::kAuditRefused));
      // A refusal is an answer as well, so the refused window leaves the queue and is not offered
      // again for ever.
      ++answered;
    }
  }
  {
    // With first 40 and 3 answers, numbers 40 to 42 go. If send dropped 40 and 41 meanwhile, only
    // 42 goes; removing three by count would lose 43 and 44 unanswered.
    std::lock_guard<std::mutex> lock(mutex_);
    while (!waiting_.empty() && waiting_.front().first < first + answered) waiting_.pop_front();
  }
  if (!refusal.empty()) log_("the receiver refused a window: " + refusal);
  if (answered < lines.size())
    return "no answer for " + std::to_string(lines.size() - answered) + " windows";
  return "";
}

}  // namespace audit
