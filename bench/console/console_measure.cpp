// console_measure: publishes box lists at a steady rate on a channel of its own, runs
// tripline-console on it, follows the page's box stream like a browser and reports how long a
// list took from publication to the page, and the console's CPU over the run.
//   console_measure [--seconds 20] [--fps 25] [--port 8782] [--boxes 4]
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
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "box_channel.h"
#include "child.h"
#include "proc_sample.h"

namespace {

int64_t monotonic_ms_x1000() {  // microseconds of the clock the board's getms reads
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Measures tripline-console: box overlay delay and its CPU at a given list rate.",
               "console_measure"};
  double seconds = 20, fps = 25;
  int port = 8782, boxes = 4;
  app.add_option("--seconds", seconds, "how long to measure")
      ->capture_default_str()
      ->check(CLI::Range(2.0, 3600.0));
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
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::atomic<bool> done{false};
  std::thread publisher([&] {
    const auto period = std::chrono::duration<double>(1.0 / fps);
    auto next = std::chrono::steady_clock::now();
    uint64_t sequence = 0;
    std::vector<int32_t> values;
    while (!done) {
      values.clear();
      for (int b = 0; b < boxes; ++b) {
        const int32_t x = int32_t((sequence * 7 + uint64_t(b) * 300) % 1800);
        values.insert(values.end(), {x, 400, x + 80, 600});
      }
      writer->publish(++sequence, monotonic_ms_x1000() / 1000, values.data(), values.size());
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
  });

  std::vector<double> delays_ms;
  std::string pending;
  const long ticks_before = cpu_ticks(console.pid());
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + std::chrono::duration<double>(seconds);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5, 0);
  client.Get("/api/boxes", [&](const char* data, size_t length) {
    const int64_t now_us = monotonic_ms_x1000();
    pending.append(data, length);
    for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;
         pending.erase(0, end + 2)) {
      const std::string event = pending.substr(0, end);
      if (event.rfind("data: ", 0) != 0) continue;
      const auto list = nlohmann::json::parse(event.substr(6), nullptr, false);
      // getms has whole milliseconds: the delay is measured to within one.
      if (list.is_object())
        delays_ms.push_back(double(now_us) / 1000.0 - list["ms"].get<double>() - 0.5);
    }
    return std::chrono::steady_clock::now() < until;
  });
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long ticks_after = cpu_ticks(console.pid());
  done = true;
  publisher.join();
  console.stop();
  shm_unlink(channel.c_str());

  if (delays_ms.empty()) {
    std::fprintf(stderr, "console_measure: no box list reached the stream\n");
    return 1;
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  const auto at = [&](double q) {
    return delays_ms[std::size_t(q * double(delays_ms.size() - 1))];
  };
  const double cpu =
      100.0 * double(ticks_after - ticks_before) / double(sysconf(_SC_CLK_TCK)) / elapsed;
  std::printf("lists published at %.0f/s, %zu events in %.1f s (%.1f/s)\n", fps, delays_ms.size(),
              elapsed, double(delays_ms.size()) / elapsed);
  std::printf(
      "overlay delay publication -> page stream: median %.1f ms, p95 %.1f ms, max %.1f ms\n",
      at(0.5), at(0.95), delays_ms.back());
  std::printf("console CPU: %.2f %% of one core\n", cpu);
  return 0;
}
