/*
 * Serves the fleet page and its list of boards over HTTP from a thread of its own. A request first
 * passes the token, method and host checks, then gets either the fixed page or one slice of the
 * board state as JSON. The caller's thread feeds that same state with statuses and reports, so
 * both sides take the mutex. Starting goes in a fixed order: check the options and the token, seed
 * the state, listen, and only then run the thread.
 */
#include "fleet_page.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "fleet_page_html.h"

namespace fleet {

using console::Request;
using console::Response;

std::optional<HttpAddress> parse_http_address(const std::string& text, std::string* error) {
  auto bad = [&]() -> std::optional<HttpAddress> {
    if (error) *error = "--http " + text + " is not ADDRESS:PORT (127.0.0.1:8090, [::1]:8090)";
    return std::nullopt;
  };
  HttpAddress a;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:8090" the closing pair is at 4, so the host is the 3 characters from 1 and the
    // port starts at 6.
    const auto end = text.find("]:");
    if (end == std::string::npos) return bad();
    a.host = text.substr(1, end - 1);
    port = text.substr(end + 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, a.host.c_str(), &v6) != 1) return bad();
  } else {
    // An IPv6 address without brackets, such as ::1:8090, splits into ::1 and 8090 here and is
    // then refused by the IPv4 parse.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return bad();
    a.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr v4{};
    if (inet_pton(AF_INET, a.host.c_str(), &v4) != 1) return bad();
  }
  // At most five digits and nothing else, so stoul can neither throw nor accept a sign; 99999 gets
  // through to the range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return bad();
  const unsigned long n = std::stoul(port);
  if (n == 0 || n > 65535) return bad();
  a.port = uint16_t(n);
  return a;
}

// tm_yday is at most 365, so a factor of 366 keeps the number rising over New Year: 31 December
// 2025 gives 125 * 366 + 364 = 46114 and 1 January 2026 gives 126 * 366 = 46116. Numbers can be
// skipped, so compare two days but do not subtract them to count days.
int64_t local_day(int64_t ms) {
  const time_t seconds = time_t(ms / 1000);
  tm local{};
  localtime_r(&seconds, &local);
  // Days since 1900 by the local calendar: one more each local midnight.
  return int64_t(local.tm_year) * 366 + local.tm_yday;
}

FleetPage::FleetPage(console::Policy policy, int64_t silent_after_ms, Clock clock)
    : policy_(std::move(policy)), clock_(std::move(clock)), state_(silent_after_ms) {}

void FleetPage::seed(const Fleet& fleet) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.seed(fleet);
}

void FleetPage::set_status(const std::string& board, BoardStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.set_status(board, status);
}

void FleetPage::add_report(const protocol::ReportRecord& report, Fleet::Outcome outcome,
                           const BoardTotals& totals) {
  // The calendar lookup is done before the lock is taken, so it holds up no request.
  const int64_t day = clock_.day_of(report.time_ms);
  std::lock_guard<std::mutex> lock(mutex_);
  state_.add_report(report, outcome, totals, day);
}

std::optional<Response> FleetPage::refused(const Request& request) const {
  const console::RequestFacts facts{
      request.method,
      request.header("Host"),
      request.header("Origin"),
      request.header("Sec-Fetch-Site"),
      request.header("Content-Type"),
      console::request_token(request.header("Authorization"), request.header("Cookie"),
                             kFleetTokenCookie)};
  // This comes before the other checks, so that a first visit with the token in its query is not
  // refused for having no cookie yet.
  if (auto landing = console::token_landing(request, policy_.token, kFleetTokenCookie))
    return landing;
  // The page only reads: nothing but GET (and HEAD) goes on.
  if (request.method != "GET" && request.method != "HEAD")
    return console::error_response(405, "method " + request.method + " is not allowed");
  // An empty refusal text means that the request may go on.
  if (console::refusal(facts, policy_).empty()) return std::nullopt;
  // For a GET the console's rules refuse a missing token or a Host that is not loopback; the
  // reason in the fleet's own words.
  if (!policy_.token.empty() && !console::token_matches(policy_.token, facts.token))
    return console::error_response(401,
                                   "the fleet page needs its token: open it once as "
                                   "/?token=TOKEN");
  return console::error_response(
      403, "the fleet page answers only to a loopback address (Host " + facts.host + ")");
}

Response FleetPage::respond(const Request& request) {
  if (auto refusal = refused(request)) return std::move(*refusal);
  if (request.path == "/") {
    Response r = console::page_response(kFleetPage);
    r.header("Cache-Control", "no-store");
    return r;
  }
  if (request.path == "/api/boards") return boards(request);
  return console::error_response(404, "no such page: " + request.path);
}

Response FleetPage::boards(const Request& request) {
  std::string why;
  const auto query = parse_page_query(request.query_value("offset"), request.query_value("limit"),
                                      request.query_value("sort"), &why);
  if (!query) return console::error_response(400, why);
  // The time is read once, so that the ages and the day in one answer belong to the same moment.
  const int64_t now = clock_.now_ms();
  const int64_t today = clock_.day_of(now);
  Response r;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The rows point into the board map while the page is built, so the lock has to last until
    // page returns.
    r.body = state_.page(*query, now, today).dump();
  }
  r.header("Cache-Control", "no-store");
  return r;
}

}  // namespace fleet

namespace fleet {

namespace {

int64_t wall_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The token from its file or the environment, "" for none; *why says what is wrong with it.
std::string read_token(const std::string& token_file, std::string* why) {
  std::string token;
  // A named file wins outright: if its first line is empty, the environment is not asked and the
  // result is no token.
  if (!token_file.empty()) {
    std::ifstream in(token_file);
    if (!in) {
      *why = "cannot read the token file " + token_file;
      return "";
    }
    std::getline(in, token);
  } else if (const char* env = std::getenv(kFleetTokenVariable)) {
    token = env;
  }
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  // An empty token is no error here; start decides whether the address can do without one.
  if (!token.empty() && token.size() < 16) *why = "the token must have at least 16 characters";
  return token;
}

}  // namespace

std::unique_ptr<PageServer> PageServer::start(const PageOptions& options, const Fleet& seed,
                                              std::string* error) {
  const auto address = parse_http_address(options.http, error);
  if (!address) return nullptr;
  // Written as a negation so that a NaN is refused as well.
  if (!(options.silent_after_s > 0)) {
    *error = "--silent-after must be more than 0 seconds";
    return nullptr;
  }
  console::Policy policy;
  policy.loopback_only = console::is_loopback_host(address->host);
  std::string why;
  policy.token = read_token(options.token_file, &why);
  if (!why.empty()) {
    *error = why;
    return nullptr;
  }
  if (!policy.loopback_only && policy.token.empty()) {
    *error = "serving on " + address->host + " needs a token (--http-token-file or " +
             kFleetTokenVariable + ")";
    return nullptr;
  }
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<PageServer> s(new PageServer);
  s->page_ = std::make_unique<FleetPage>(policy, int64_t(options.silent_after_s * 1000),
                                         FleetPage::Clock{wall_ms, local_day});
  s->page_->seed(seed);
  s->server_ = std::make_unique<console::HttpServer>(*s->page_);
  // On failure the object is destroyed without its thread having started, which is why the
  // destructor asks joinable first.
  if (const std::string e = s->server_->listen(address->host, address->port); !e.empty()) {
    *error = "--http " + options.http + ": " + e;
    return nullptr;
  }
  // The thread gets the server's own address, which stays the same when the unique_ptr is handed
  // to the caller.
  console::HttpServer* server = s->server_.get();
  s->thread_ = std::thread([server] { server->run(); });
  return s;
}

PageServer::~PageServer() {
  // The loop is told to stop before the join, which would otherwise wait for it. The members go
  // afterwards in reverse order, so the server is destroyed before the page it was built on.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace fleet
