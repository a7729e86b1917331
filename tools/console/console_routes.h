// The console's HTTP routes, each a few lines over the console's units: who may ask (before every
// route), the page, the status and the reports, the live boxes as an event stream, the pictures
// and downloads, and the two commands (a line, a capture).
//   GET  /                   the page (with ?token=T once: the cookie, then a redirect)
//   GET  /api/status         lines asked for and taken, frame, lost lists, control, ages,
//                            warnings, the picture shown (name, frame, age), the kept captures
//   GET  /api/reports        the last hour of reports as chart points, and the latest
//   GET  /api/boxes          text/event-stream of box lists (at most the server's stream maximum)
//   GET  /api/picture.jpg    a capture (?name=, default the newest) scaled (?thumb: 320 wide)
//   GET  /captures/NAME      a capture file for download
//   GET  /api/chart          the line chart: what-if and reference counts per position of each
//                            line over the recorded hour, the lines in force, the suggestion
//   POST /api/line           {"line":"left"|"right","position":N[,"confirm":true]}
//   POST /api/capture        {} or {"refresh":S}; one a second across all pages
// The routes that wait (the commands: tripline's control port; the pictures: decoding) run in the
// server's lanes, the rest on its loop.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "audit_tail.h"
#include "box_feed.h"
#include "capture_folder.h"
#include "console_logic.h"
#include "http_server.h"
#include "line_chart.h"
#include "line_keeper.h"
#include "pictures.h"
#include "report_cache.h"

namespace console {

struct ConsoleParts {
  BoxFeed& feed;
  LineKeeper& keeper;
  CaptureFolder& folder;
  Pictures& pictures;
  ReportCache& reports;
  Policy policy;
  LineChart* chart;  // none: no record, no chart
  AuditTail* audit;  // none: no audit shown
};

class ConsoleRoutes : public HttpService {
 public:
  explicit ConsoleRoutes(ConsoleParts parts);

  Work work(const Request& request) override;
  Response respond(const Request& request) override;
  StreamSet::Event stream_event(uint64_t* generation) override;

 private:
  // The answer to a request that may not go on, or none.
  std::optional<Response> refused(const Request& request) const;
  // The capture a picture request names (the newest when it names none), "" when there is none.
  std::string picture_name(const Request& request);

  Response status();
  Response reports();
  Response picture(const Request& request);
  Response download(const Request& request);
  Response line(const Request& request);
  Response capture(const Request& request);

  ConsoleParts parts_;
  const std::chrono::steady_clock::time_point started_;
  std::mutex limiter_mutex_;
  CaptureLimiter limiter_{1.0};
};

}  // namespace console
