// tripline-boxes: follows the box channel that tripline's ret_write fills and prints every box
// list as one JSON line (format: box_json.h). It starts with the next list published; lists it
// could not keep up with are reported on stderr and in the "lost" field.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "box_channel.h"
#include "box_json.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

using Clock = std::chrono::steady_clock;

struct Options {
  std::string channel;
  uint64_t count = 0;
  double timeout = 0;
  std::string output;
};

bool write_whole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

int fail(const std::string& reason) {
  std::fprintf(stderr, "tripline-boxes: %s\n", reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.channel = protocol::name_or_default(std::getenv(protocol::kBoxChannelVariable),
                                              protocol::kDefaultBoxChannel);

  CLI::App app{
      "Print the box lists that tripline publishes, one JSON line each:\n"
      "  {\"seq\":frame,\"list\":n,\"ms\":clock,\"lost\":missed,\"boxes\":[[x1,y1,x2,y2],...]}\n"
      "Starts with the next list published; waits for the channel if it is not there yet."};
  app.add_option("--shm", options.channel,
                 std::string("shared-memory name of the box channel (default: $") +
                     protocol::kBoxChannelVariable + " or " + protocol::kDefaultBoxChannel + ")");
  app.add_option("-n,--count", options.count, "exit after this many lists (0: never)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("-t,--timeout", options.timeout,
                 "exit after this many seconds; an error if --count lists have not come by then")
      ->check(CLI::NonNegativeNumber);
  app.add_option("-o,--output", options.output, "append the JSON lines to this file, not stdout");
  CLI11_PARSE(app, argc, argv);

  if (protocol::box_channel_name(options.channel).empty())
    return fail("--shm '" + options.channel +
                "' is not a shared-memory name (one leading '/', no other)");

  int out = STDOUT_FILENO;
  if (!options.output.empty()) {
    out = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return fail("cannot open " + options.output + ": " + std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const auto started = Clock::now();
  const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options.timeout));
  const auto timed_out = [&] { return options.timeout > 0 && Clock::now() >= deadline; };
  const auto nap = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };

  std::unique_ptr<protocol::BoxReader> reader;
  bool told_waiting = false, was_reading = false;
  std::string told_error;
  uint64_t printed = 0, lost_total = 0, previous = 0;
  auto last_activity = Clock::now();
  int status = 0;

  while (!stop_requested && (options.count == 0 || printed < options.count)) {
    if (timed_out()) {
      if (options.count > 0) {
        std::fprintf(stderr, "tripline-boxes: timed out after %g s with %llu of %llu lists\n",
                     options.timeout, (unsigned long long)printed,
                     (unsigned long long)options.count);
        status = 1;
      }
      break;
    }
    if (!reader) {
      std::string error;
      bool not_yet = false;
      reader = protocol::BoxReader::open(options.channel, &error, &not_yet);
      // At the start a name that is no channel is a mistake; once reading, it is a channel that
      // someone spoilt or is setting up anew, and worth waiting for.
      if (!reader && !not_yet && !was_reading) return fail(error);
      if (!reader) {
        if (!told_waiting || (was_reading && error != told_error))
          std::fprintf(stderr, "tripline-boxes: waiting for %s%s\n",
                       protocol::box_channel_name(options.channel).c_str(),
                       was_reading ? (": " + error).c_str() : "");
        told_waiting = true;
        told_error = error;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      previous = reader->first_list() - 1;
      was_reading = true;
      std::fprintf(stderr, "tripline-boxes: reading box lists from %s\n",
                   protocol::box_channel_name(options.channel).c_str());
      last_activity = Clock::now();
    }

    protocol::BoxList list;
    switch (reader->next(&list)) {
      case protocol::BoxReader::Result::kList: {
        const uint64_t lost = boxes::lists_lost(previous, list.list);
        if (lost > 0)
          std::fprintf(stderr, "tripline-boxes: lost %llu lists before list %llu\n",
                       (unsigned long long)lost, (unsigned long long)list.list);
        lost_total += lost;
        previous = list.list;
        if (!write_whole(out, boxes::box_list_json(list, lost)))
          return fail("cannot write " + (options.output.empty() ? "stdout" : options.output) +
                      ": " + std::strerror(errno));
        ++printed;
        last_activity = Clock::now();
        break;
      }
      case protocol::BoxReader::Result::kOverrun: last_activity = Clock::now(); break;
      case protocol::BoxReader::Result::kNone:
        // A quiet channel may be one that a restarted writer replaced: follow the name.
        if (Clock::now() - last_activity > std::chrono::milliseconds(500)) {
          if (const std::string why = reader->replaced_why(); !why.empty()) {
            std::fprintf(stderr, "tripline-boxes: %s; following it\n", why.c_str());
            reader.reset();
            continue;
          }
          last_activity = Clock::now();
        }
        nap();
        break;
    }
  }
  std::fprintf(stderr, "tripline-boxes: %llu lists, %llu lost\n", (unsigned long long)printed,
               (unsigned long long)lost_total);
  if (out != STDOUT_FILENO) close(out);
  return status;
}
