#include "line_keeper.h"

#include <arpa/inet.h>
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
}  // namespace

LineKeeper::LineKeeper(std::string host, uint16_t port, std::string state_path, LineState seed,
                       std::function<bool()> lists_flowing)
    : host_(std::move(host)),
      port_(port),
      state_path_(std::move(state_path)),
      lists_flowing_(std::move(lists_flowing)),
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

std::string LineKeeper::send(const std::string& text) {
  std::lock_guard<std::mutex> order(send_mutex_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
  const std::string where = host_ + ":" + std::to_string(port_);
  std::string error;
  const plumbing::Fd fd = plumbing::connect_within(address, kConnectTimeout, &error);
  std::string outcome;
  if (!fd.valid()) {
    outcome = "the control port " + where + " does not answer: " + error;
  } else if (!text.empty()) {
    // One send: the server reads once, so a command split over two sends would be cut.
    const ssize_t sent = ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (sent != ssize_t(text.size())) {
      outcome = "cannot send to " + where + ": " + (sent < 0 ? std::strerror(errno) : "short send");
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  answers_ = outcome.empty();
  return outcome;
}

std::string LineKeeper::place(const LineRequest& request) {
  const std::string error = send(line_command(request));
  if (!error.empty()) return error;
  std::lock_guard<std::mutex> lock(mutex_);
  (request.line == Line::kLeft ? state_.left : state_.right) = request.position;
  // The default place (~/.local/state/tripline) may not exist yet.
  std::error_code ignored;
  const std::filesystem::path folder = std::filesystem::path(state_path_).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  const std::string kept = plumbing::write_file_atomically(state_path_, format_state(state_));
  return kept.empty() ? "" : "the line is placed, but not kept: " + kept;
}

std::string LineKeeper::capture() { return send(protocol::capture_command()); }

void LineKeeper::tripline_back() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resend_wanted_ = true;
  }
  wake_.notify_all();
}

LineState LineKeeper::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

bool LineKeeper::control_answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

bool LineKeeper::resend(bool probe) {
  const LineState kept = state();
  // With nothing to send, an empty connection tells whether the port answers (tripline logs it
  // as an empty message), but only as a probe while no lists flow.
  if (!kept.left && !kept.right) return !probe || send("").empty();
  if (kept.left && !send(protocol::line_left_command(*kept.left)).empty()) return false;
  if (kept.right && !send(protocol::line_right_command(*kept.right)).empty()) return false;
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
