// tripline-boxes: follows the box channel that tripline's ret_write fills (box_channel_follower.h)
// and prints every box list as one JSON line (format: box_json.h). It starts with the next list
// published; lists it could not keep up with are reported on stderr and in the "lost" field.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "box_channel.h"
#include "box_channel_follower.h"
#include "box_json.h"
#include "descriptor.h"
#include "shm_names.h"

namespace {

// Only set in the handler; the main loop tests it before each step.
volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

using Clock = std::chrono::steady_clock;

// The zeros mean no limit: without --count and --timeout the program runs until it is stopped.
struct Options {
  std::string channel;
  uint64_t count = 0;
  double timeout = 0;
  std::string output;
  std::string group;
};

int fail(const std::string& reason) {
  std::fprintf(stderr, "tripline-boxes: %s\n", reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Environment values are filled in first, so the options parsed below override them.
  options.channel = protocol::name_or_default(std::getenv(protocol::kBoxChannelVariable),
                                              protocol::kDefaultBoxChannel);
  options.group = protocol::name_or_default(std::getenv(protocol::kShmGroupVariable), "");

  CLI::App app{
      "Print the box lists that tripline publishes, one JSON line each:\n"
      "  {\"seq\":frame,\"list\":n,\"ms\":clock,\"lost\":missed,\"boxes\":[[x1,y1,x2,y2],...]}\n"
      "Starts with the next list published; waits for the channel if it is not there yet.\n"
      "A box outside the 1920 x 1080 picture (or with x2 < x1, y2 < y1) is dropped and counted."};
  app.add_option("--shm", options.channel,
                 std::string("shared-memory name of the box channel (default: $") +
                     protocol::kBoxChannelVariable + " or " + protocol::kDefaultBoxChannel + ")");
  app.add_option("-n,--count", options.count, "exit after this many lists (0: never)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("-t,--timeout", options.timeout,
                 "exit after this many seconds; an error if --count lists have not come by then")
      ->check(CLI::NonNegativeNumber);
  app.add_option("-o,--output", options.output, "append the JSON lines to this file, not stdout");
  app.add_option(
      "--shm-group", options.group,
      std::string("also read a channel of this group, not only our own user's (default: $") +
          protocol::kShmGroupVariable + ", else none)");
  CLI11_PARSE(app, argc, argv);

  if (protocol::box_channel_name(options.channel).empty())
    return fail("--shm '" + options.channel +
                "' is not a shared-memory name (one leading '/', no other)");

  protocol::ShmGroup group;
  // parse_shm_group returns the reason as text, and an empty text means the group was accepted.
  if (const std::string error = protocol::parse_shm_group(options.group, &group); !error.empty())
    return fail("--shm-group " + error);

  int out = STDOUT_FILENO;
  if (!options.output.empty()) {
    // Appending keeps the lines of earlier runs in the file.
    out = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return fail("cannot open " + options.output + ": " + std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // When the reader of a pipe goes away, the write then fails with an error, and the loop reports
  // it and exits with 1 where the signal would have ended the process silently.
  signal(SIGPIPE, SIG_IGN);

  // With a timeout of 0 this moment has passed already, so every use of deadline tests the timeout
  // first.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.timeout));
  // No box mode is given here, so the follower's default applies, and the boxes it drops appear in
  // the closing summary.
  protocol::BoxFollower follower(
      options.channel,
      [](const std::string& line) { std::fprintf(stderr, "tripline-boxes: %s\n", line.c_str()); },
      group);
  protocol::BoxList list;
  uint64_t printed = 0;
  int status = 0;

  while (!stop_requested && (options.count == 0 || printed < options.count)) {
    const auto now = Clock::now();
    if (options.timeout > 0 && now >= deadline) {
      // Running out of time is an error only when a number of lists was asked for: 3 of 5 gives
      // status 1, while a timeout alone is a normal way to end with status 0.
      if (options.count > 0) {
        std::fprintf(stderr, "tripline-boxes: timed out after %g s with %llu of %llu lists\n",
                     options.timeout, (unsigned long long)printed,
                     (unsigned long long)options.count);
        status = 1;
      }
      break;
    }
    // A stop signal is seen at the latest after one such step.
    auto step = std::chrono::milliseconds(100);
    // The last step shrinks to what is left: with 30 ms to go it is 30 ms and not 100. The check
    // above ensures that some time remains, and rounding up makes it at least 1 ms, so the loop
    // does not spin.
    if (options.timeout > 0)
      step = std::min(step, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    const auto result = follower.wait(&list, step);
    if (result == protocol::BoxFollower::Result::kRefused) return fail(follower.error());
    // No list within this step; going round again tests the stop flag and the deadline.
    if (result != protocol::BoxFollower::Result::kList) continue;
    // lost_before belongs to the list just received, so it is read before the next wait.
    const std::string line = protocol::box_list_json(list, follower.lost_before()) + "\n";
    // Written straight to the descriptor without stdio buffering, so a reader gets each list as it
    // comes.
    if (!plumbing::write_all(out, line.data(), line.size()))
      return fail("cannot write " + (options.output.empty() ? "stdout" : options.output) + ": " +
                  std::strerror(errno));
    // Counted only after the whole line is written, so --count means lists delivered.
    ++printed;
  }
  // The summary goes to stderr, so stdout carries nothing but JSON lines. It follows a stop, a
  // timeout or a reached count; a refused channel or a failed write returns earlier.
  std::fprintf(stderr,
               "tripline-boxes: %llu lists, %llu lost, %llu boxes outside the picture dropped\n",
               (unsigned long long)printed, (unsigned long long)follower.lost(),
               (unsigned long long)follower.dropped_boxes());
  // Only a file opened here is closed; stdout was handed in by the caller.
  if (out != STDOUT_FILENO) close(out);
  return status;
}
