// The fleet page's HTTP side: the page itself and GET /api/boards, served by the console's
// bounded server (console_http) under the console's rules of who may ask (loopback by default, a
// token on any other address, given once as /?token=T and then kept in a cookie of the fleet's
// own). The state it shows is fed from the MQTT loop; every touch of it holds one mutex.
//   GET /                        the page
//   GET /api/boards?offset=&limit=&sort=trouble|name   one page of boards (fleet_page_state.h)
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "console_logic.h"
#include "fleet_page_state.h"
#include "http_server.h"

namespace fleet {

constexpr const char* kFleetTokenCookie = "tripline_fleet_token";
// Where the token is when no file is given.
constexpr const char* kFleetTokenVariable = "TRIPLINE_FLEET_TOKEN";

// "127.0.0.1:8090", "[::1]:8090"; none, with *error, for anything else (a numeric address only:
// the server binds what it is given).
struct HttpAddress {
  std::string host;
  uint16_t port = 0;
};
std::optional<HttpAddress> parse_http_address(const std::string& text, std::string* error);

class FleetPage : public console::HttpService {
 public:
  struct Clock {
    std::function<int64_t()> now_ms;            // Unix milliseconds
    std::function<int64_t(int64_t ms)> day_of;  // the local day of a time
  };
  FleetPage(console::Policy policy, int64_t silent_after_ms, Clock clock);

  // From the MQTT loop.
  void seed(const Fleet& fleet);
  void set_status(const std::string& board, BoardStatus status);
  void add_report(const protocol::ReportRecord& report, Fleet::Outcome outcome,
                  const BoardTotals& totals);

  console::Work work(const console::Request&) override { return console::Work::kLoop; }
  console::Response respond(const console::Request& request) override;
  console::StreamSet::Event stream_event(uint64_t*) override { return nullptr; }

 private:
  std::optional<console::Response> refused(const console::Request& request) const;
  console::Response boards(const console::Request& request);

  const console::Policy policy_;
  const Clock clock_;
  std::mutex mutex_;
  PageState state_;
};

// The local day of a Unix-millisecond time: one number all day long, a larger one each later day.
int64_t local_day(int64_t ms);

// The page's options of tripline-fleet, as given.
struct PageOptions {
  std::string http;        // "" : no page
  std::string token_file;  // else kFleetTokenVariable
  double silent_after_s = 60;
};

// The page served on its own thread (the server's loop and its lanes) until destroyed.
class PageServer {
 public:
  // Checks the options, reads the token and listens; none, with *error (one line), when it
  // cannot.
  static std::unique_ptr<PageServer> start(const PageOptions& options, const Fleet& seed,
                                           std::string* error);
  ~PageServer();
  FleetPage& page() { return *page_; }
  uint16_t port() const { return server_->port(); }

 private:
  PageServer() = default;
  std::unique_ptr<FleetPage> page_;
  std::unique_ptr<console::HttpServer> server_;
  std::thread thread_;
};

}  // namespace fleet
