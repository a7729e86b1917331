// tripline-record: follows the box channel (box_channel_follower.h) and keeps the lists in a box
// record (protocol/box_record.h), a ring over the last hours. See --help.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "box_channel.h"
#include "box_channel_follower.h"
#include "line_state.h"
#include "record_file.h"
#include "shm_names.h"
#include "tripline_restart.h"

namespace {

// The handler only sets this flag and the loop in main() tests it; volatile makes each test read
// it afresh.
volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

// Returns the exit status, so main() can report and leave in one statement.
int fail(const std::string& reason) {
  std::fprintf(stderr, "tripline-record: %s\n", reason.c_str());
  return 1;
}

void say(const std::string& line) { std::fprintf(stderr, "tripline-record: %s\n", line.c_str()); }

// The console's line positions, when its state file can be read and places both.
std::optional<std::pair<int32_t, int32_t>> console_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const protocol::StateParse parsed = protocol::parse_state(text.str());
  // One line without the other counts as no reading, and check_lines() then keeps the positions it
  // had.
  if (!parsed.state || !parsed.state->left || !parsed.state->right) return std::nullopt;
  return std::make_pair(*parsed.state->left, *parsed.state->right);
}

}  // namespace

// Settles the options, opens the record, then passes lists from the follower to the writer until a
// signal or a refused channel ends the loop. A failed write does not end it: the reason is said
// and later lists are still tried.
int main(int argc, char** argv) {
  CLI::App app{
      "Keep the box lists that tripline publishes in a box record, a ring over the last hours:\n"
      "older lists are dropped a segment (a few minutes) at a time. An existing record is\n"
      "continued. tripline-advise reads it. Starts with the next list published; waits for the\n"
      "channel if it is not there yet.",
      "tripline-record"};
  std::string path;
  // The environment or the built-in name is settled first, as the default that --shm replaces.
  std::string channel = protocol::name_or_default(std::getenv(protocol::kBoxChannelVariable),
                                                  protocol::kDefaultBoxChannel);
  double hours = 1;
  double max_mb = 64;
  std::string state;
  app.add_option("record", path, "the record file to write")->required();
  app.add_option("--shm", channel,
                 std::string("shared-memory name of the box channel (default: $") +
                     protocol::kBoxChannelVariable + " or " + protocol::kDefaultBoxChannel + ")");
  app.add_option("--hours", hours, "how much of the past to keep")
      ->capture_default_str()
      ->check(CLI::Range(0.01, 24.0 * 365));
  app.add_option("--max-mb", max_mb, "the most the record may take, in MiB")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 1024.0));
  app.add_option("--state", state,
                 "the console's line state file: its positions are noted in the record as they "
                 "change");
  CLI11_PARSE(app, argc, argv);
  // Tested before the record is opened, since opening creates the file: a mistyped name leaves
  // none behind.
  if (protocol::box_channel_name(channel).empty())
    return fail("--shm '" + channel + "' is not a shared-memory name (one leading '/', no other)");

  recordfile::RingLimits limits;
  // One hour is 3,600,000 ms, which makes segments of 300,000 ms; the smallest setting, 0.01 h, is
  // 36,000 ms with segments of 3,000 ms.
  limits.keep_ms = int64_t(std::llround(hours * 3600 * 1000));
  limits.max_bytes = uint64_t(std::llround(max_mb * 1024 * 1024));
  // A dozen segments over the window, none longer than five minutes.
  limits.segment_ms = std::min<int64_t>(limits.keep_ms / 12, 5 * 60 * 1000);
  std::string error;
  auto writer = recordfile::RecordWriter::open(path, limits, &error);
  if (!writer) return fail(error);

  struct sigaction action {};
  action.sa_handler = request_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // Every value as published: a replay of the record counts as tripline did, which tracks every
  // box it decoded (reversed corners too). The record shows nothing; its readers check.
  protocol::BoxFollower follower(channel, say, {}, protocol::BoxFollower::Boxes::kAsPublished);
  protocol::BoxList list;
  uint64_t written = 0;
  protocol::TriplineRestart restart;
  std::optional<std::pair<int32_t, int32_t>> lines;
  std::string last_failure;
  auto check_lines = [&] {
    if (state.empty()) return;
    const auto now = console_lines(state);
    // lines starts empty, so the first reading is noted even when a continued record already ends
    // with the same positions. It is set before the write, so a note that fails is said once, not
    // at every look.
    if (!now || now == lines) return;
    lines = now;
    if (std::string why = writer->note_lines(now->first, now->second); !why.empty()) say(why);
  };
  check_lines();
  auto next_look = std::chrono::steady_clock::now();
  while (!stop_requested) {
    // The wait is limited to 200 ms so that a stop request and the state file get their turn while
    // no lists come.
    const auto result = follower.wait(&list, std::chrono::milliseconds(200));
    if (result == protocol::BoxFollower::Result::kRefused) return fail(follower.error());
    if (std::chrono::steady_clock::now() >= next_look) {
      // Ahead of the add below, so that a list received in this turn follows the positions just
      // read.
      check_lines();
      next_look = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    if (result != protocol::BoxFollower::Result::kList) continue;
    // The answer from restart goes in as new_channel, and a true one makes the writer start a
    // segment instead of continuing from the last list.
    const std::string why =
        writer->add(list, follower.lost_before(), restart.before_this_list(follower));
    if (why.empty()) {
      ++written;
      // last_failure is set only by a failed write and cleared here, so the recovery is said once.
      if (!last_failure.empty()) say("writing again after: " + last_failure);
      last_failure.clear();
    } else if (why != last_failure) {
      // Said once; the lists not written show in the record as lost.
      say(why);
      last_failure = why;
    }
  }
  // Reached only after a stop request; the failures above return before it.
  std::fprintf(stderr, "tripline-record: %llu lists written, %llu lost, %llu bytes\n",
               (unsigned long long)written, (unsigned long long)follower.lost(),
               (unsigned long long)writer->bytes());
  return 0;
}
