// tripline-audit: follows the box channel (box_channel_follower.h), runs the reference tracker at
// the lines in force beside tripline's own counting rule, and reports every window (about ten
// seconds) as an audit record (protocol/audit_record.h). tripline's counter is left as it is:
// the audit only reads what tripline publishes. See --help.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "audit_window.h"
#include "box_channel_follower.h"
#include "descriptor.h"
#include "line_state.h"
#include "mqtt_settings.h"
#include "receiver_link.h"
#include "shm_names.h"
#include "state_folder.h"
#include "tripline_restart.h"

namespace {

// The handler only sets this flag; the main loop reads it between waits and does the closing work
// outside the signal context.
volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

using Clock = std::chrono::steady_clock;

int fail(const std::string& reason) {
  std::fprintf(stderr, "tripline-audit: %s\n", reason.c_str());
  return 1;
}

void say(const std::string& line) { std::fprintf(stderr, "tripline-audit: %s\n", line.c_str()); }

// Wall-clock time, used only to stamp the records. The windows themselves are measured on the
// steady clock, so setting the system time neither stretches nor cuts them.
int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The console's positions, or none while its file is missing or unreadable (said once each).
protocol::LineState read_lines(const std::string& path, std::string* told) {
  std::ifstream in(path);
  std::string why;
  protocol::LineState state;
  if (!in) {
    why = "no line state at " + path + " yet: nothing is counted until the console places both";
  } else {
    std::stringstream text;
    text << in.rdbuf();
    const protocol::StateParse parsed = protocol::parse_state(text.str());
    if (parsed.state)
      state = *parsed.state;
    else
      why = path + ": " + parsed.error;
  }
  // told holds the last reason given, so a file that stays missing is mentioned once and not every
  // second. A good read empties it, and the same trouble later is said again.
  if (!why.empty() && why != *told) say(why);
  *told = why;
  return state;
}

// A ratio of 0.9 prints as "90 %"; where capture_ratio gives no value the text is "-".
std::string ratio_text(const protocol::AuditRecord& r) {
  const auto ratio = protocol::capture_ratio(r.counter, r.reference);
  if (!ratio) return "-";
  char text[24];
  std::snprintf(text, sizeof text, "%.0f %%", *ratio * 100);
  return text;
}

std::string position_text(const std::optional<int32_t>& p) { return p ? std::to_string(*p) : "?"; }

}  // namespace

int main(int argc, char** argv) {
  // Line buffering lets each window's line leave at once when stdout is a pipe or a file, where it
  // would otherwise sit in a full-size buffer for many windows.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CLI::App app{
      "The live audit beside tripline's counter: follows the box channel, counts the same lists\n"
      "with tripline's own rule at the lines in force (what tripline counts) and with a\n"
      "reference tracker, and prints every window's two counts and their ratio, the capture\n"
      "rate. The lines are --left and --right, or else the console's line state file, read\n"
      "again every second. Starts with the next list published.",
      "tripline-audit"};
  // The environment gives the starting value and --shm, parsed later, replaces it.
  std::string channel = protocol::name_or_default(std::getenv(protocol::kBoxChannelVariable),
                                                  protocol::kDefaultBoxChannel);
  std::string state, jsonl, receiver_socket, board = "board";
  // -1 stands for "not given": the range check on both options starts at 0, so the command line
  // cannot produce it.
  int left = -1, right = -1;
  double window_s = 10;
  if (const auto folder = plumbing::tripline_state_folder())
    state = *folder + "/console-lines.json";
  app.add_option("--shm", channel,
                 std::string("shared-memory name of the box channel (default: $") +
                     protocol::kBoxChannelVariable + " or " + protocol::kDefaultBoxChannel + ")");
  app.add_option("--left", left, "the left line's position (else the console's state file)")
      ->check(CLI::Range(0, 1920));
  app.add_option("--right", right, "the right line's position (else the console's state file)")
      ->check(CLI::Range(0, 1920));
  app.add_option("--state", state, "the console's line state file")->capture_default_str();
  app.add_option("--window", window_s, "seconds per window")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  app.add_option("--board", board, "this board's name in the records")->capture_default_str();
  app.add_option("--jsonl", jsonl, "append each window's record to this file, one JSON line");
  app.add_option(
      "--receiver", receiver_socket,
      "hand each window to tripline-receiver's --audit-socket at this path (it keeps "
      "them and publishes them on tripline/<board>/audit); windows wait while it is away");
  CLI11_PARSE(app, argc, argv);
  // With --left 300 alone this compares false with true and stops. From here on, testing left is
  // enough to know about both.
  if ((left < 0) != (right < 0)) return fail("--left and --right go together");
  if (protocol::box_channel_name(channel).empty())
    return fail("--shm '" + channel + "' is not a shared-memory name (one leading '/', no other)");
  if (const std::string why = mqtt::check_board_id(board); !why.empty())
    return fail("--board: " + why);
  // state is still empty only when no state folder was found and --state was not given, so there
  // would be no source for the lines at all.
  if (left < 0 && state.empty())
    return fail("give --left and --right, or --state: neither XDG_STATE_HOME nor HOME is set");

  plumbing::Fd out;
  if (!jsonl.empty()) {
    // O_APPEND keeps the records of earlier runs, and O_NOFOLLOW makes the open fail when the
    // path's last part is a symbolic link.
    out.reset(::open(jsonl.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) return fail("cannot open " + jsonl + ": " + std::strerror(errno));
  }
  // The zeroed flags leave SA_RESTART out, so a signal can break off a blocking call and the loop
  // gets to see the flag.
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // With SIGPIPE ignored, writing to a pipe whose reader has gone returns an error and does not
  // end the process.
  signal(SIGPIPE, SIG_IGN);

  // Stays null without --receiver. As a local of main it is destroyed after the last emit, and its
  // destructor then still tries to hand over what waits.
  std::unique_ptr<audit::ReceiverLink> link;
  if (!receiver_socket.empty()) link = std::make_unique<audit::ReceiverLink>(receiver_socket, say);
  audit::Audit audit(board);
  // One record goes to stdout, to the JSON lines file and to the receiver. A failed file write is
  // reported and the audit goes on; send only queues, so a slow receiver does not delay the loop.
  auto emit = [&](const protocol::AuditRecord& r) {
    std::printf("window %llu at left=%s right=%s: counter %lld, reference %lld, rate %s\n",
                (unsigned long long)r.seq, position_text(r.left).c_str(),
                position_text(r.right).c_str(), (long long)r.counter, (long long)r.reference,
                ratio_text(r).c_str());
    const std::string line = protocol::audit_record_json(r) + "\n";
    if (out.valid() && !plumbing::write_all(out.get(), line.data(), line.size()))
      say("cannot write " + jsonl + ": " + std::strerror(errno));
    if (link) link->send(r);
  };
  std::string told;
  // Positions from the command line win, and the state file is then not read at all.
  auto look_at_lines = [&] {
    if (left >= 0) {
      audit.set_lines(left, right);
      return;
    }
    const protocol::LineState lines = read_lines(state, &told);
    audit.set_lines(lines.left, lines.right);
  };
  // Looked up once before the loop; otherwise the lines would be unknown, and nothing counted,
  // until the first look a second later.
  look_at_lines();
  const auto window =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(window_s));
  auto window_end = Clock::now() + window;
  auto next_look = Clock::now() + std::chrono::seconds(1);
  // Every value as published: tripline's own counting rule, run beside the reference, must see
  // every box tripline tracked (reversed corners too).
  protocol::BoxFollower follower(channel, say, {}, protocol::BoxFollower::Boxes::kAsPublished);
  protocol::BoxList list;
  protocol::TriplineRestart restart;
  while (!stop_requested) {
    const auto now = Clock::now();
    // Checked on every pass and not only when a list arrives, so windows also close, with zero
    // counts, while nothing is published.
    if (now >= window_end) {
      emit(audit.close_window(
          wall_ms(), std::chrono::duration_cast<std::chrono::milliseconds>(window).count()));
      // Windows follow on from each other; after a long stall the next one starts now.
      window_end += window;
      // With 10 s windows, an end due at 100 and the clock at 125, the step above gives 110,
      // already past; the end is then set to 135, which avoids a burst of empty windows.
      if (window_end <= now) window_end = now + window;
    }
    if (now >= next_look) {
      look_at_lines();
      next_look = now + std::chrono::seconds(1);
    }
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not 0, which would spin until the
    // time came.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(window_end, next_look) -
                                                                   Clock::now());
    // The remainder can be zero or negative when the work above took long, hence the lower bound
    // of 1 ms.
    const auto result = follower.wait(&list, std::max(std::chrono::milliseconds(1), wait));
    // A refusal ends the program straight away, without a record for the window under way.
    if (result == protocol::BoxFollower::Result::kRefused) return fail(follower.error());
    if (result != protocol::BoxFollower::Result::kList) continue;
    // The lost count and the restart check both concern the list just received, so they are read
    // before the next wait moves the follower on.
    audit.add(list, follower.lost_before(), restart.before_this_list(follower));
  }
  // The part of a window before the stop is a window too: its crossings are not dropped.
  const auto part =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - (window_end - window));
  // window_end - window is the start of the running window: with 10 s windows, an end at 110 and a
  // stop at 104, the record says 4000 ms.
  emit(audit.close_window(wall_ms(), std::max<int64_t>(0, part.count())));
  return 0;
}
