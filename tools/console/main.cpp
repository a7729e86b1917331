// tripline-console: the operator's page in a browser. Shows a recent capture with the live boxes
// over it, two line handles to drag, the counts of the receiver's reports and the captures. It
// talks to tripline only through the system's own interfaces: the control port, the box
// channel, the capture folder and tripline-receiver's --jsonl file. See --help.
// This file wires the options (console_settings) to the units: the box feed, the line keeper,
// the pictures and the HTTP routes (console_routes), and stops them on a signal.
#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "box_feed.h"
#include "console_routes.h"
#include "console_settings.h"
#include "line_keeper.h"
#include "pictures.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "tripline-console: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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

  // The feed tells the keeper when tripline comes back, and the keeper asks the feed whether
  // lists flow: the keeper is made after the feed and goes before it, and the feed reaches it
  // only under this lock while it exists.
  std::unique_ptr<console::LineKeeper> keeper;
  std::mutex keeper_mutex;
  bool keeper_ready = false;
  console::BoxFeed feed(
      s.channel,
      [&] {
        std::lock_guard<std::mutex> lock(keeper_mutex);
        if (keeper_ready) keeper->tripline_back();
      },
      s.shm_group);
  auto lists_flowing = [&feed] {
    const auto at = feed.snapshot().at;
    return at && Clock::now() - *at < std::chrono::duration<double>(console::kBoxSilence);
  };
  try {
    keeper = std::make_unique<console::LineKeeper>(s.control_host, uint16_t(s.control_port),
                                                   s.state_path, s.seed, lists_flowing);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  {
    std::lock_guard<std::mutex> lock(keeper_mutex);
    keeper_ready = true;
  }
  console::Pictures pictures(s.captures);
  console::ConsoleRoutes routes({feed, *keeper, pictures, s.reports, s.policy});
  httplib::Server server;
  routes.install(server);

  if (!server.bind_to_port(s.listen.c_str(), s.port)) {
    fail("cannot serve on " + s.listen + ":" + std::to_string(s.port) + ": " +
         std::strerror(errno));
  }
  std::atomic<bool> stopping{false};
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stopping = true;
    routes.stop();
    server.stop();
  });
  std::printf(
      "tripline-console: serving on http://%s:%d\n",
      s.listen.find(':') == std::string::npos ? s.listen.c_str() : ("[" + s.listen + "]").c_str(),
      s.port);
  server.listen_after_bind();
  if (!stopping) {
    stopping = true;
    routes.stop();
    pthread_kill(signals.native_handle(), SIGTERM);
  }
  signals.join();
  {
    std::lock_guard<std::mutex> lock(keeper_mutex);
    keeper_ready = false;
  }
  keeper.reset();
  std::printf("tripline-console: stopped\n");
  return 0;
}
