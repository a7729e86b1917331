// console_measure: publishes box lists at a steady rate on a channel of its own, runs
// tripline-console on it and follows the page's box stream like a browser, then puts the console
// under each load case in turn (nothing; 200 slow clients with 200 box streams; floods of bodies,
// of headers and of addresses). For each case it prints the console's threads and memory, how
// long a fresh status request took (as a page's, on a connection of its own, ten a second) and
// how long a list took from publication to the stream.
//   console_measure [--seconds 5] [--fps 25] [--port 8782] [--boxes 4]
#include <httplib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "box_channel.h"
#include "child.h"
#include "load_crowd.h"
#include "proc_sample.h"

namespace {

using Clock = std::chrono::steady_clock;
using consolebench::Crowd;
using consolebench::Harm;

// The publisher stamps its lists with this clock and the follower subtracts that stamp from it, so
// both ends of a delay are on one time scale.
int64_t monotonic_us() {  // the clock the board's getms reads, in microseconds
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ')', so the fields are
  // counted from the last ')'. An empty text, as from a process that is gone, gives -1.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

// A field of /proc/PID/status in its own unit (kB, or a count).
long status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a name from matching a longer one that starts with it. strtol skips the
    // blanks after it and stops at the unit.
    if (line.rfind(name + ":", 0) == 0)
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

// Takes a copy, so the caller's samples keep their order. The index is rounded down: for 50
// samples and q 0.95 it is 0.95 * 49 = 46.55, so v[46]. With no samples the table shows -1.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::size_t(q * double(v.size() - 1))];
}

struct Case {
  const char* name;
  std::vector<std::pair<Harm, int>> crowds;  // harm, clients
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Measures tripline-console under load: threads, memory, the status and the box "
      "overlay delay under each load case.",
      "console_measure"};
  double seconds = 5, fps = 25;
  int port = 8782, boxes = 4;
  app.add_option("--seconds", seconds, "how long each case runs")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 3600.0));
  app.add_option("--fps", fps, "box lists a second")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 1000.0));
  app.add_option("--port", port, "the console's port on 127.0.0.1")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  app.add_option("--boxes", boxes, "boxes in each list")
      ->capture_default_str()
      ->check(CLI::Range(0, 100));
  CLI11_PARSE(app, argc, argv);

  const std::string channel = "/tripline-console-measure-" + std::to_string(getpid());
  std::string error;
  // The channel is opened before the console is started, so a failure here leaves no child process
  // or thread to clean up.
  auto writer = protocol::BoxWriter::open(channel, &error);
  if (!writer) {
    std::fprintf(stderr, "console_measure: %s\n", error.c_str());
    return 1;
  }
  const std::string dir = "/tmp/console-measure-" + std::to_string(getpid());
  plumbing::Child console(
      "tripline-console",
      {plumbing::program_dir() + "/tripline-console", "--port", std::to_string(port), "--boxes",
       channel, "--captures", dir, "--reports", dir + "/reports.jsonl", "--state",
       dir + "/lines.json", "--control-port", "1"},
      {}, "");
  // The follower below asks for the stream once and does not retry, so the console must be
  // listening by the time it starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::atomic<bool> done{false};
  std::thread publisher([&] {
    const auto period = std::chrono::duration<double>(1.0 / fps);
    auto next = Clock::now();
    uint64_t sequence = 0;
    std::vector<int32_t> values;
    while (!done) {
      values.clear();
      for (int b = 0; b < boxes; ++b) {
        // The boxes move 7 px a list and start 300 px apart: at sequence 10, box 2 has x = 70 +
        // 600 = 670. The remainder keeps x below 1800 and the right edge, x + 80, below 1880.
        const int32_t x = int32_t((sequence * 7 + uint64_t(b) * 300) % 1800);
        values.insert(values.end(), {x, 400, x + 80, 600});
      }
      writer->publish(++sequence, monotonic_us() / 1000, values.data(), values.size());
      // The next moment is counted from the last planned one, not from now, so the time spent
      // publishing does not slow the rate. After a delay the sleeps return at once until the
      // schedule is caught up.
      next += std::chrono::duration_cast<Clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
  });

  // The page's stream, opened before any load: each list's delay, with when it came.
  std::mutex delays_mutex;
  std::vector<std::pair<Clock::time_point, double>> delays;
  std::thread follower([&] {
    std::string pending;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    client.Get("/api/boxes", [&](const char* data, size_t length) {
      // Read once, before parsing and before waiting for the mutex, so neither counts as delay.
      // Lists that arrive in one piece share this time.
      const int64_t now_us = monotonic_us();
      pending.append(data, length);
      // Pieces of the stream need not end where events do. Whatever follows the last blank line
      // stays in pending until the rest arrives, and a skipped event is still erased because
      // continue runs the loop's last step.
      for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;
           pending.erase(0, end + 2)) {
        const std::string event = pending.substr(0, end);
        if (event.rfind("data: ", 0) != 0) continue;
        const auto list = nlohmann::json::parse(event.substr(6), nullptr, false);
        // getms has whole milliseconds: the delay is measured to within one.
        if (!list.is_object()) continue;
        std::lock_guard<std::mutex> lock(delays_mutex);
        // The stamp was cut to whole milliseconds, on average half of one too early, hence the
        // 0.5. A list published at 1000.7 is stamped 1000; arriving at 1003.2 it counts as 2.7
        // against a true 2.5.
        delays.emplace_back(Clock::now(), double(now_us) / 1000.0 - list["ms"].get<double>() - 0.5);
      }
      return !done;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const Case cases[] = {
      {"no load", {}},
      {"200 slow clients, 200 streams", {{Harm::kSlow, 200}, {Harm::kStream, 200}}},
      {"bodies of 300 MB, 20 clients", {{Harm::kBody, 20}}},
      {"20,000 headers of 4 kB, 20 clients", {{Harm::kHeaders, 20}}},
      {"addresses of 1 MB, 20 clients", {{Harm::kAddress, 20}}},
  };
  std::printf("%-36s %7s %9s %9s %9s %26s %18s %6s\n", "case", "threads", "rss kB", "own kB",
              "peak kB", "status p50/p95/max ms", "overlay p50/p95 ms", "cpu %");
  for (const Case& c : cases) {
    // Lives for one case only: its end joins the crowds' threads and closes their sockets before
    // the next case starts.
    std::vector<std::unique_ptr<Crowd>> crowds;
    for (const auto& [harm, clients] : c.crowds) {
      // The floods come back almost at once to keep the pressure up, while the slow clients and
      // the streams wait a second or more.
      const auto again = harm == Harm::kSlow     ? std::chrono::milliseconds(1000)
                         : harm == Harm::kStream ? std::chrono::milliseconds(2000)
                                                 : std::chrono::milliseconds(50);
      crowds.push_back(std::make_unique<Crowd>(uint16_t(port), harm, clients, again));
    }
    const auto from = Clock::now();
    const long ticks_before = cpu_ticks(console.pid());
    std::vector<double> status_ms;
    int failed = 0;
    // The time is checked only between requests, so a slow reply can carry a case past its
    // seconds; the CPU share therefore divides by the measured elapsed time.
    while (Clock::now() - from < std::chrono::duration<double>(seconds)) {
      const auto begin = Clock::now();
      httplib::Client probe("127.0.0.1", port);
      probe.set_connection_timeout(5, 0);
      probe.set_read_timeout(5, 0);
      const auto reply = probe.Get("/api/status");
      // Failed requests are counted apart and are not in the quantiles, so read the times together
      // with the failure line.
      if (reply && reply->status == 200) {
        status_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      } else {
        ++failed;
      }
      // A request that took over 100 ms is followed by the next one at once; missed turns are not
      // made up.
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(100));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
    const long ticks = cpu_ticks(console.pid()) - ticks_before;
    std::vector<double> overlay;
    {
      std::lock_guard<std::mutex> lock(delays_mutex);
      for (const auto& [at, ms] : delays) {
        // The list of delays keeps growing over the whole run, so only those that arrived since
        // this case began are taken.
        if (at >= from) overlay.push_back(ms);
      }
    }
    const pid_t pid = console.pid();
    // The crowds are still running here, so threads and memory are those under load. One console
    // serves every case and VmHWM is its high-water mark, so a peak may stem from an earlier case.
    // CPU is in percent of one core: 250 ticks at 100 a second over 5 s give 50, and several busy
    // cores can exceed 100.
    std::printf("%-36s %7ld %9ld %9ld %9ld %8.1f /%6.1f /%7.1f %8.1f /%6.1f %6.1f\n", c.name,
                status_field(pid, "Threads"), status_field(pid, "VmRSS"),
                status_field(pid, "RssAnon"), status_field(pid, "VmHWM"), quantile(status_ms, 0.5),
                quantile(status_ms, 0.95), quantile(status_ms, 1.0), quantile(overlay, 0.5),
                quantile(overlay, 0.95),
                100.0 * double(ticks) / double(sysconf(_SC_CLK_TCK)) / elapsed);
    for (std::size_t i = 0; i < crowds.size(); ++i) {
      std::string replies;
      for (const auto& [status, n] : crowds[i]->replies()) {
        replies += " " + status + ":" + std::to_string(n);
      }
      std::printf("    crowd %zu answered:%s\n", i + 1, replies.c_str());
    }
    if (failed) std::printf("    %d status requests failed\n", failed);
    std::fflush(stdout);
  }
  // The order matters. The follower looks at done only when data arrives, and none may come once
  // the publisher has ended; stopping the console closes the stream, so the follower's request
  // returns and it can be joined.
  done = true;
  publisher.join();
  console.stop();
  follower.join();
  shm_unlink(channel.c_str());
  return 0;
}
