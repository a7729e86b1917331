// tripline-console: the operator's page in a browser. Shows a recent capture with the live boxes
// over it, two line handles to drag, the counts of the receiver's reports and the captures. It
// talks to tripline only through the system's own interfaces: the control port, the box
// channel, the capture folder and tripline-receiver's --jsonl file. See --help.
// This file wires the options (console_settings) to the units: the box feed, the line keeper,
// the capture folder and pictures, the report file, the routes and the server, and stops them on
// a signal. Its threads, whatever the machine: this one (the server's loop), the signal thread,
// the box feed, the line keeper, the server's two lanes, the box recorder and the chart's lane.
#include <malloc.h>
#include <signal.h>
#include <cmath>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <thread>

#include "audit_tail.h"
#include "box_feed.h"
#include "box_recorder.h"
#include "capture_folder.h"
#include "console_routes.h"
#include "console_settings.h"
#include "http_server.h"
#include "line_chart.h"
#include "line_keeper.h"
#include "pictures.h"
#include "report_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "tripline-console: %s\n", why.c_str());
  std::exit(1);
}

// Memory that goes back to the system once a picture is scaled: large blocks come from their own
// mappings (no threshold that grows with them), and few arenas keep the heap from scattering.
void bound_the_heap() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bound_the_heap();
  // Scaling a picture in the calling thread: a pool of one thread per core would break the
  // unit's task limit on a machine with many cores.
  cv::setNumThreads(0);
  const console::SettingsOutcome options =
      console::console_settings(std::vector<std::string>(argv, argv + argc));
  if (!options.settings) {
    if (!options.error.empty()) fail(options.error);
    return options.exit_status;
  }
  const console::ConsoleSettings& s = *options.settings;

  // Signals are taken by one thread, so that stopping the server happens outside a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The feed tells the keeper when tripline comes back and the server when a list came; the
  // keeper asks the feed whether lists flow. The feed reaches the other two only under this lock
  // while they exist.
  std::unique_ptr<console::LineKeeper> keeper;
  console::HttpServer* server_ready = nullptr;
  std::mutex wiring;
  console::BoxFeed feed(
      s.channel,
      [&] {
        std::lock_guard<std::mutex> lock(wiring);
        if (keeper) keeper->tripline_back();
      },
      [&] {
        std::lock_guard<std::mutex> lock(wiring);
        if (server_ready) server_ready->streams_changed();
      },
      s.shm_group);
  auto lists_flowing = [&feed] {
    const auto at = feed.snapshot().at;
    return at && Clock::now() - *at < std::chrono::duration<double>(console::kBoxSilence);
  };
  std::unique_ptr<console::LineKeeper> made;
  try {
    made = std::make_unique<console::LineKeeper>(s.control_host, uint16_t(s.control_port),
                                                 s.state_path, s.seed, lists_flowing);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  {
    std::lock_guard<std::mutex> lock(wiring);
    keeper = std::move(made);
  }
  console::CaptureFolder folder(s.captures, s.refresh_list);
  console::Pictures pictures(folder);
  console::ReportCache reports(s.reports);
  // The line chart's record, kept while the console runs, and the audit's newest window.
  auto placed = [&keeper] { return keeper->state(); };
  std::unique_ptr<console::BoxRecorder> recorder;
  std::unique_ptr<console::LineChart> chart;
  if (!s.record.empty()) {
    recorder = std::make_unique<console::BoxRecorder>(
        s.record, s.channel, s.shm_group, placed, [](const std::string& line) {
          std::fprintf(stderr, "tripline-console: %s\n", line.c_str());
        });
    chart = std::make_unique<console::LineChart>(
        s.record, placed, std::chrono::milliseconds(int64_t(std::llround(s.chart_every_s * 1000))));
  }
  std::unique_ptr<console::AuditTail> audit;
  if (!s.audit.empty()) audit = std::make_unique<console::AuditTail>(s.audit);
  console::ConsoleRoutes routes(
      {feed, *keeper, folder, pictures, reports, s.policy, chart.get(), audit.get()});
  console::HttpServer server(routes);
  const std::string why = server.listen(s.listen, uint16_t(s.port));
  if (!why.empty()) fail(why);
  {
    std::lock_guard<std::mutex> lock(wiring);
    server_ready = &server;
  }
  std::atomic<bool> stopping{false};
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stopping = true;
    server.stop();
  });
  std::printf(
      "tripline-console: serving on http://%s:%d\n",
      s.listen.find(':') == std::string::npos ? s.listen.c_str() : ("[" + s.listen + "]").c_str(),
      s.port);
  server.run();
  if (!stopping) pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  {
    std::lock_guard<std::mutex> lock(wiring);
    server_ready = nullptr;
  }
  chart.reset();  // its lane may read the keeper's positions
  recorder.reset();
  {
    std::lock_guard<std::mutex> lock(wiring);
    keeper.reset();
  }
  std::printf("tripline-console: stopped\n");
  return 0;
}
