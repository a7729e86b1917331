// The console's HTTP routes, each a few lines over the console's units: who may ask (before every
// route), the page, the status and the reports, the live boxes as an event stream, the pictures
// and downloads, and the two commands (a line, a capture).
//   GET  /                   the page (with ?token=T once: the cookie, then a redirect)
//   GET  /api/status         lines, frame, lost lists, control, warnings, newest captures
//   GET  /api/reports        the last hour of reports as chart points, and the latest
//   GET  /api/boxes          text/event-stream of box lists, at most kMaxStreams pages at once
//   GET  /api/picture.jpg    a capture (?name=, default the newest) scaled (?thumb: 320 wide)
//   GET  /captures/NAME      a capture file for download
//   POST /api/line           {"line":"left"|"right","position":N}
//   POST /api/capture        one a second; answers with the new capture's name once it is there
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "box_feed.h"
#include "console_logic.h"
#include "line_keeper.h"
#include "pictures.h"

namespace console {

struct ConsoleParts {
  BoxFeed& feed;
  LineKeeper& keeper;
  Pictures& pictures;
  std::string reports;  // tripline-receiver's --jsonl file
  Policy policy;
};

class ConsoleRoutes {
 public:
  explicit ConsoleRoutes(ConsoleParts parts);
  // The routes on server; the parts and this object must outlive its serving.
  void install(httplib::Server& server);
  // The server is stopping: open event streams and capture waits end at once.
  void stop() { stopping_ = true; }

 private:
  // Each open page holds one server thread for its box stream.
  static constexpr int kMaxStreams = 4;

  ConsoleParts parts_;
  const std::chrono::steady_clock::time_point started_;
  CaptureLimiter limiter_{1.0};
  std::mutex limiter_mutex_;
  std::atomic<int> streams_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace console
