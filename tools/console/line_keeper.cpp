#include "line_keeper.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "atomic_file.h"
#include "command.h"
#include "connect.h"

namespace console {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kConnectTimeout = std::chrono::milliseconds(1000);
// While no lists flow, the port is tried this often until it answers...
constexpr auto kProbeInterval = std::chrono::seconds(2);
// ...and, once it answered, this often, so that an idle tripline's log is not filled.
constexpr auto kIdleProbeInterval = std::chrono::seconds(15);

LineState load_state(const std::string& path, const LineState& seed) {
  std::ifstream in(path);
  if (!in) return seed;  // never written yet
  std::stringstream text;
  text << in.rdbuf();
  const StateParse parsed = parse_state(text.str());
  if (!parsed.state)
    throw std::runtime_error("the state file " + path + " is unusable: " + parsed.error);
  return *parsed.state;
}

// Waits until the peer closes the connection (it never answers; what it might send is dropped).
// "" at the end of the stream, else why not.
std::string wait_for_close(int fd, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  char discard[256];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());  // the whole wait
    if (left.count() <= 0) {
      return "tripline has not taken it within " +
             (wait.count() % 1000 ? std::to_string(wait.count()) + " ms"
                                  : std::to_string(wait.count() / 1000) + " s");
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, int(left.count()));
    if (ready <= 0) continue;  // EINTR, or the time is up (seen above)
    const ssize_t n = recv(fd, discard, sizeof discard, 0);
    if (n == 0) return "";
    if (n < 0 && errno != EINTR) {
      return std::string("the connection broke before tripline took it: ") + std::strerror(errno);
    }
  }
}
}  // namespace

LineKeeper::LineKeeper(std::string host, uint16_t port, std::string state_path, LineState seed,
                       std::function<bool()> lists_flowing, std::chrono::milliseconds taken_wait)
    : host_(std::move(host)),
      port_(port),
      state_path_(std::move(state_path)),
      lists_flowing_(std::move(lists_flowing)),
      taken_wait_(taken_wait),
      state_(load_state(state_path_, seed)) {
  thread_ = std::thread([this] { run(); });
}

LineKeeper::~LineKeeper() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

LineKeeper::Outcome LineKeeper::send(const std::string& text) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
  const std::string where = host_ + ":" + std::to_string(port_);
  std::string error;
  const plumbing::Fd fd = plumbing::connect_within(address, kConnectTimeout, &error);
  Outcome outcome;
  if (!fd.valid()) {
    outcome.error = "the control port " + where + " does not answer: " + error;
  } else if (!text.empty()) {
    // One send: the server reads once, so a command split over two sends would be cut.
    const ssize_t sent = ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (sent != ssize_t(text.size())) {
      outcome.error =
          "cannot send to " + where + ": " + (sent < 0 ? std::strerror(errno) : "short send");
    } else {
      outcome.waiting = wait_for_close(fd.get(), taken_wait_);
      outcome.taken = outcome.waiting.empty();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  answers_ = outcome.error.empty();
  if (!answers_) applied_ = LineState{};  // a tripline that is gone has no lines of ours
  return outcome;
}

void LineKeeper::set_applied(Line line, const std::optional<int32_t>& position) {
  std::lock_guard<std::mutex> lock(mutex_);
  (line == Line::kLeft ? applied_.left : applied_.right) = position;
}

LineKeeper::Outcome LineKeeper::place(const LineRequest& request) {
  // Held until the position is kept: a resend then sends this one, never the one before it.
  std::lock_guard<std::mutex> order(send_mutex_);
  Outcome outcome = send(line_command(request));
  if (!outcome.error.empty()) return outcome;
  set_applied(request.line,
              outcome.taken ? std::optional<int32_t>(request.position) : std::nullopt);
  std::lock_guard<std::mutex> lock(mutex_);
  (request.line == Line::kLeft ? state_.left : state_.right) = request.position;
  // The default place (~/.local/state/tripline) may not exist yet.
  std::error_code ignored;
  const std::filesystem::path folder = std::filesystem::path(state_path_).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  const std::string kept = plumbing::write_file_atomically(state_path_, format_state(state_));
  if (!kept.empty()) outcome.error = "the line is placed, but not kept: " + kept;
  return outcome;
}

LineKeeper::Outcome LineKeeper::capture() {
  std::lock_guard<std::mutex> order(send_mutex_);
  return send(protocol::capture_command());
}

void LineKeeper::tripline_back() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    applied_ = LineState{};  // a tripline set up anew starts from its own lines
    resend_wanted_ = true;
  }
  wake_.notify_all();
}

LineState LineKeeper::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

LineState LineKeeper::applied() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return applied_;
}

bool LineKeeper::control_answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

bool LineKeeper::resend(bool probe) {
  // The positions read and sent in one hold of the order: a placement made meanwhile waits, and
  // is not undone by the older position sent after it.
  std::lock_guard<std::mutex> order(send_mutex_);
  const LineState kept = state();
  // With nothing to send, an empty connection tells whether the port answers (tripline logs it
  // as an empty message), but only as a probe while no lists flow.
  if (!kept.left && !kept.right) return !probe || send("").error.empty();
  for (const Line line : {Line::kLeft, Line::kRight}) {
    const std::optional<int32_t> position = line == Line::kLeft ? kept.left : kept.right;
    if (!position) continue;
    const Outcome outcome = send(line_command({line, *position}));
    if (!outcome.error.empty()) return false;
    set_applied(line, outcome.taken ? position : std::nullopt);
  }
  return true;
}

void LineKeeper::run() {
  auto next_probe = Clock::now();
  for (;;) {
    bool wanted;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(250),
                     [this] { return stop_ || resend_wanted_; });
      if (stop_) return;
      wanted = resend_wanted_;
      resend_wanted_ = false;
    }
    // While lists flow tripline is up: the port is tried only if it did not answer last time.
    const bool flowing = lists_flowing_() && control_answers();
    if (wanted || (!flowing && Clock::now() >= next_probe)) {
      const bool ok = resend(!wanted);
      if (!ok) {
        // Until the port answers again, a tripline that comes back gets the positions from a probe.
        std::lock_guard<std::mutex> lock(mutex_);
        answers_ = false;
      }
      // Only a probe that found an idle tripline (no lists, port up) waits the longer interval.
      next_probe = Clock::now() + (ok && !wanted ? kIdleProbeInterval : kProbeInterval);
    } else if (flowing) {
      // When the lists stop, the first probe follows within kProbeInterval.
      next_probe = std::min(next_probe, Clock::now() + kProbeInterval);
    }
  }
}

}  // namespace console
