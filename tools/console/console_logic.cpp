/*
 * Judges requests, reads the JSON bodies of commands, condenses report text into a chart series
 * and decides when a warning is due. Refusals and parse errors come back as sentences for the
 * client, and an empty one means the request may go on. A line command has a fixed order: its body
 * is parsed and range-checked, the position is compared with the other line, and only then is it
 * turned into protocol text. Time comes in as an argument, so callers choose the clock. The
 * capture limiter alone remembers anything between calls, and it does no locking.
 */
#include "console_logic.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "capture_name.h"
#include "command.h"
#include "report_record.h"

namespace console {

using nlohmann::json;

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

std::string authority_host(const std::string& authority) {
  if (authority.empty()) return "";
  if (authority.front() == '[') {
    const auto end = authority.find(']');
    return end == std::string::npos ? "" : authority.substr(1, end - 1);
  }
  // Without a port, find gives npos and substr keeps the whole text. A bare ::1 is cut at its
  // first colon to "", which is no loopback host, so an IPv6 address needs its brackets.
  return authority.substr(0, authority.find(':'));
}

bool token_matches(const std::string& expected, const std::string& given) {
  if (expected.empty()) return false;
  // Unequal lengths are noted here instead of returned early, so the loop still covers the whole
  // expected token. A given token that only extends the expected one, abcd against abc, leaves
  // each XOR at 0 and fails by this value alone.
  unsigned char difference = expected.size() == given.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  }
  return difference == 0;
}

std::string cookie_value(const std::string& cookie_header, const std::string& name) {
  std::size_t at = 0;
  while (at < cookie_header.size()) {
    std::size_t end = cookie_header.find(';', at);
    if (end == std::string::npos) end = cookie_header.size();
    std::string pair = cookie_header.substr(at, end - at);
    const auto first = pair.find_first_not_of(' ');
    if (first != std::string::npos) pair.erase(0, first);
    const auto equals = pair.find('=');
    if (equals != std::string::npos && pair.compare(0, equals, name) == 0 &&
        equals == name.size()) {
      return pair.substr(equals + 1);
    }
    at = end + 1;
  }
  return "";
}

std::string request_token(const std::string& authorization, const std::string& cookie_header,
                          const std::string& cookie) {
  const std::string bearer = "Bearer ";
  if (authorization.compare(0, bearer.size(), bearer) == 0)
    return authorization.substr(bearer.size());
  return cookie_value(cookie_header, cookie);
}

std::string refusal(const RequestFacts& request, const Policy& policy) {
  if (!policy.token.empty() && !token_matches(policy.token, request.token)) {
    return "this console needs its token: open it once as /?token=TOKEN";
  }
  if (policy.loopback_only && !is_loopback_host(authority_host(request.host))) {
    return "this console answers only to a loopback address (Host " + request.host + ")";
  }
  // Reads end here with only token and Host checked, so a route that gives tripline a command must
  // never answer to GET or HEAD.
  if (request.method == "GET" || request.method == "HEAD") return "";
  if (request.method != "POST") return "method " + request.method + " is not allowed";
  if (!request.fetch_site.empty() && request.fetch_site != "same-origin") {
    return "commands are taken only from the console's own page";
  }
  // Browsers send Origin with every POST; a script without one (curl) must then hold the token.
  if (request.origin.empty()) {
    if (policy.token.empty() && !policy.loopback_only) return "commands need an Origin header";
  } else {
    const std::string prefix = "http://";
    if (request.origin.compare(0, prefix.size(), prefix) != 0 ||
        request.origin.substr(prefix.size()) != request.host) {
      return "commands are taken only from the console's own page (Origin " + request.origin + ")";
    }
  }
  const std::string json_type = "application/json";
  if (request.content_type.compare(0, json_type.size(), json_type) != 0) {
    return "commands must be sent as application/json";
  }
  return "";
}

LineParse parse_line_request(const std::string& body) {
  const json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return {std::nullopt, "the body is not a JSON object"};
  const auto line = value.find("line");
  if (line == value.end() || !line->is_string() || (*line != "left" && *line != "right")) {
    return {std::nullopt, "\"line\" must be \"left\" or \"right\""};
  }
  const auto position = value.find("position");
  if (position == value.end() || !position->is_number_integer()) {
    return {std::nullopt, "\"position\" must be a whole number of pixels, 0 to 1920"};
  }
  const int64_t n = position->get<int64_t>();
  // Checked in 64 bits before the cast to int32_t below: 4294967936 is refused here, where the
  // cast alone would turn it into 640.
  if (n < 0 || n > kFrameWidth) {
    return {std::nullopt, "\"position\" " + std::to_string(n) + " is outside 0 to 1920"};
  }
  const auto confirm = value.find("confirm");
  if (confirm != value.end() && !confirm->is_boolean()) {
    return {std::nullopt, "\"confirm\" must be true or false"};
  }
  // Both required keys are known to exist by now, so the size alone exposes a stray one: line,
  // position and x make 3 members without confirm, where 2 are expected.
  if (value.size() != (confirm == value.end() ? 2u : 3u)) {
    return {std::nullopt, "only \"line\", \"position\" and \"confirm\" may be given"};
  }
  return {LineRequest{*line == "left" ? Line::kLeft : Line::kRight, int32_t(n),
                      confirm != value.end() && confirm->get<bool>()},
          ""};
}

std::string needs_confirmation(const LineRequest& request, const LineState& lines) {
  if (request.confirmed) return "";
  const bool left = request.line == Line::kLeft;
  const std::optional<int32_t> other = left ? lines.right : lines.left;
  const auto placed = [](int32_t p) { return p < kFrameWidth; };
  if (!other || !placed(*other) || !placed(request.position)) return "";
  // The line being moved takes its new position, the other keeps its present one. With the right
  // line at 640, a request for left at 1000 gives l 1000 and r 640 and asks; equal positions pass.
  const int32_t l = left ? request.position : *other, r = left ? *other : request.position;
  if (l <= r) return "";
  return "the left line at " + std::to_string(l) + " would be right of the right line at " +
         std::to_string(r) + "; send again with \"confirm\":true to place it so";
}

CaptureParse parse_capture_request(const std::string& body) {
  // An empty body is read as {}, the operator's own capture, which leaves refresh_s unset in the
  // result.
  const json value = json::parse(body.empty() ? "{}" : body, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return {false, {}, "the body is not a JSON object"};
  const auto refresh = value.find("refresh");
  if (value.size() > (refresh == value.end() ? 0u : 1u)) {
    return {false, {}, "only \"refresh\" may be given"};
  }
  if (refresh == value.end()) return {true, {}, ""};
  if (!refresh->is_number_integer() || refresh->get<int64_t>() < kMinRefresh ||
      refresh->get<int64_t>() > kMaxRefresh) {
    return {false, {}, "\"refresh\" must be a whole number of seconds, 2 to 3600"};
  }
  return {true, int(refresh->get<int64_t>()), ""};
}

std::string line_command(const LineRequest& request) {
  return request.line == Line::kLeft ? protocol::line_left_command(request.position)
                                     : protocol::line_right_command(request.position);
}

namespace {

std::optional<ReportPoint> report_point(const std::string& line) {
  const auto report = protocol::parse_report_line(line, nullptr);
  if (!report) return std::nullopt;
  return ReportPoint{report->time_ms / 1000, *report};
}
}  // namespace

ReportSeries summarise_reports(const std::string& jsonl, int64_t now, int64_t window_s) {
  ReportSeries series;
  std::istringstream lines(jsonl);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    const bool maybe_partial = first;
    first = false;
    if (line.empty()) continue;
    const auto point = report_point(line);
    if (!point) {
      // The tail of a file may begin inside a line; that one is not counted as bad.
      if (!maybe_partial) ++series.skipped;
      continue;
    }
    // Set before the window test, so latest is the last readable line of the text however old it
    // is; the report age and its silence warning depend on that.
    series.latest = *point;
    // The extra 60 s admits reports stamped slightly ahead of now. With now 10000 and a window of
    // 3600, times 6400 to 10060 are kept.
    if (point->time >= now - window_s && point->time <= now + 60) series.points.push_back(*point);
  }
  std::stable_sort(series.points.begin(), series.points.end(),
                   [](const ReportPoint& a, const ReportPoint& b) { return a.time < b.time; });
  return series;
}

json series_json(const ReportSeries& series) {
  auto point_json = [](const ReportPoint& p) {
    json point = protocol::report_counts_json(p.report);
    point["t"] = p.time;
    return point;
  };
  json points = json::array();
  for (const auto& p : series.points) points.push_back(point_json(p));
  return json{{"points", points},
              {"latest", series.latest ? point_json(*series.latest) : json(nullptr)}};
}

std::vector<std::string> warnings(const Health& health) {
  std::vector<std::string> out;
  const auto whole = [](double s) { return std::to_string(int64_t(std::floor(s))); };
  // Without any report the uptime stands in, giving a freshly started console 15 s before it
  // complains. The comparison is strict: exactly 15 s is still quiet.
  if (health.since_report ? *health.since_report > kReportSilence
                          : health.uptime > kReportSilence) {
    out.push_back(health.since_report
                      ? "No report has arrived for " + whole(*health.since_report) + " s."
                      : "No report has arrived since the console started.");
  }
  if (!health.control_answers)
    out.push_back("The control port does not answer: is tripline running?");
  if (health.since_boxes ? *health.since_boxes > kBoxSilence : health.uptime > kBoxSilence) {
    out.push_back("No frames are being published.");
  }
  return out;
}

bool CaptureLimiter::allow(double now, double* wait_s) {
  // A refused call leaves last_ as it was, so repeated tries do not push the next slot back: last_
  // 10.0 and now 10.25 with a 1 s interval give a wait of 0.75.
  if (last_ && now - *last_ < interval_) {
    if (wait_s) *wait_s = interval_ - (now - *last_);
    return false;
  }
  last_ = now;
  return true;
}

bool is_capture_name(const std::string& name) {
  return protocol::parse_capture_file_name(name).has_value();
}

}  // namespace console
