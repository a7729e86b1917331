// The console's plain logic, free of sockets and files: which requests may do what, the line
// state file, the reports shown as charts, the plain-language warnings and the capture rate
// limit. The HTTP routes (console_routes.cpp) and the feeds are thin layers around these.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "line_state.h"
#include "report_record.h"

namespace console {

// ---- Who may ask: address, token, origin ----

// True for the loopback names and addresses (127.0.0.0/8, ::1, "localhost"): a console bound
// there is reachable from this machine only, so it may run without a token.
bool is_loopback_host(const std::string& host);
// The host part of a Host or Origin authority ("127.0.0.1:8080" -> "127.0.0.1",
// "[::1]:8080" -> "::1"); "" when it cannot be read.
std::string authority_host(const std::string& authority);

// Compares in time independent of where the texts first differ, so that the token cannot be
// guessed byte by byte from response times. An empty expected token never matches.
bool token_matches(const std::string& expected, const std::string& given);
// The value of one cookie in a Cookie header, or "".
std::string cookie_value(const std::string& cookie_header, const std::string& name);
constexpr const char* kTokenCookie = "tripline_console_token";

// The token a request carries: "Authorization: Bearer T", else the cookie of that name (the
// console's unless another page keeps its own).
std::string request_token(const std::string& authorization, const std::string& cookie_header,
                          const std::string& cookie = kTokenCookie);

struct RequestFacts {
  std::string method;        // "GET", "POST", ...
  std::string host;          // the Host header
  std::string origin;        // the Origin header, "" when absent
  std::string fetch_site;    // the Sec-Fetch-Site header, "" when absent
  std::string content_type;  // for POST
  std::string token;         // from request_token
};
struct Policy {
  bool loopback_only = true;  // bound to a loopback address
  std::string token;          // "" when none is required
};
// Why the request must be refused (one line for the client), or "" when it may go on. Every
// request: the token when one is set; on loopback, a loopback Host (so a page of another site
// cannot reach us by a name that resolves to 127.0.0.1). Commands (POST) in addition: same
// origin, and a JSON body (which a cross-site form cannot send without asking first).
std::string refusal(const RequestFacts& request, const Policy& policy);

// ---- The commands the page may send ----

// The picture and the lines are in the frame's pixels whatever the page's size.
constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;

enum class Line { kLeft, kRight };
struct LineRequest {
  Line line;
  int32_t position;        // 0..1919, or 1920: the line is not placed (counting off)
  bool confirmed = false;  // the operator confirmed a left line right of the right one
};
struct LineParse {
  std::optional<LineRequest> request;
  std::string error;
};
// The body of POST /api/line: {"line":"left"|"right","position":N[,"confirm":true]}, N a whole
// number 0..1920.
LineParse parse_line_request(const std::string& body);
// Exactly what goes to the control port: "640lineleft", "1920lineright".
std::string line_command(const LineRequest& request);

// ---- The state file: the operator's positions, sent again when tripline comes back ----

// The file's format is a contract of its own (protocol/line_state.h): tripline-record and
// tripline-audit read it too.
using protocol::format_state;
using protocol::LineState;
using protocol::parse_state;
using protocol::StateParse;
// Why the request needs the operator's confirmation, or "": with it the left line would lie right
// of the right line (both placed), which the grammar allows but an operator rarely means.
std::string needs_confirmation(const LineRequest& request, const LineState& lines);

// The body of POST /api/capture: {} for the operator's own capture, {"refresh":S} for the page's
// refresh every S seconds (kMinRefresh..kMaxRefresh).
constexpr int kMinRefresh = 2;
constexpr int kMaxRefresh = 3600;
struct CaptureParse {
  bool ok = false;
  std::optional<int> refresh_s;
  std::string error;
};
CaptureParse parse_capture_request(const std::string& body);

// ---- The counts: tripline-receiver's --jsonl reports (protocol/report_record.h) ----

struct ReportPoint {
  int64_t time = 0;  // seconds since the epoch
  protocol::ReportRecord report;
};
struct ReportSeries {
  std::vector<ReportPoint> points;    // within the window, oldest first
  std::optional<ReportPoint> latest;  // the newest report of the whole text, even if older
  int skipped = 0;                    // lines that were not reports
};
// The reports of a JSONL text (it may start with a partial line: the text is a file's tail) that
// are at most window_s old at now.
ReportSeries summarise_reports(const std::string& jsonl, int64_t now, int64_t window_s = 3600);
nlohmann::json series_json(const ReportSeries& series);

// ---- Warnings in plain words ----

struct Health {
  std::optional<double> since_report;  // seconds since the newest report; none: never
  double uptime = 0;                   // seconds the console has been running
  bool control_answers = true;
  std::optional<double> since_boxes;  // seconds since the last published box list; none: never
};
constexpr double kReportSilence = 15;  // tripline reports about every 10 s
constexpr double kBoxSilence = 3;
std::vector<std::string> warnings(const Health& health);

// ---- Captures ----

// Allows one capture per interval; the first is always allowed.
class CaptureLimiter {
 public:
  explicit CaptureLimiter(double interval_s = 1.0) : interval_(interval_s) {}
  // now in seconds of a steady clock. false: too soon, and *wait_s says how long to wait.
  bool allow(double now, double* wait_s = nullptr);

 private:
  double interval_;
  std::optional<double> last_;
};
// A capture name that a download request may name: exactly one of ours, no path.
bool is_capture_name(const std::string& name);

}  // namespace console
