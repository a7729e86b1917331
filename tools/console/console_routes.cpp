#include "console_routes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <memory>
#include <thread>

#include "box_json.h"
#include "command.h"
#include "page.h"

namespace console {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Box lists go to each page at most this often (50 a second): more than a browser draws
// smoothly is not sent, while lists at the camera's 25 a second go out as soon as they come
// (a gap equal to the frame period would hold each list back by up to a whole period).
constexpr auto kOverlayInterval = std::chrono::milliseconds(20);
constexpr std::size_t kThumbnails = 8;
constexpr auto kCaptureWait = std::chrono::milliseconds(2000);

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}
void send_error(httplib::Response& res, int status, const std::string& why) {
  send_json(res, status, json{{"error", why}});
}

}  // namespace

ConsoleRoutes::ConsoleRoutes(ConsoleParts parts)
    : parts_(std::move(parts)), started_(Clock::now()) {}

void ConsoleRoutes::install(httplib::Server& server) {
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    RequestFacts facts{
        req.method,
        req.get_header_value("Host"),
        req.get_header_value("Origin"),
        req.get_header_value("Sec-Fetch-Site"),
        req.get_header_value("Content-Type"),
        request_token(req.get_header_value("Authorization"), req.get_header_value("Cookie"))};
    // The one way in for a browser: the token in the address once, then a cookie.
    if (!parts_.policy.token.empty() && req.method == "GET" && req.path == "/" &&
        req.has_param("token") &&
        token_matches(parts_.policy.token, req.get_param_value("token"))) {
      res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + parts_.policy.token +
                                       "; HttpOnly; SameSite=Strict; Path=/");
      res.set_redirect("/");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string why = refusal(facts, parts_.policy);
    if (why.empty()) return httplib::Server::HandlerResponse::Unhandled;
    send_error(res,
               !parts_.policy.token.empty() && !token_matches(parts_.policy.token, facts.token)
                   ? 401
                   : 403,
               why);
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; style-src 'self' 'unsafe-inline'; "
                   "script-src 'self' 'unsafe-inline'; img-src 'self' data:");
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(kPage, "text/html; charset=utf-8");
  });

  server.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
    const BoxSnapshot boxes = parts_.feed.snapshot();
    const auto now = Clock::now();
    const ReportSeries series = summarise_reports(file_tail(parts_.reports), std::time(nullptr));
    Health health;
    health.uptime = std::chrono::duration<double>(now - started_).count();
    health.control_answers = parts_.keeper.control_answers();
    if (boxes.at) health.since_boxes = std::chrono::duration<double>(now - *boxes.at).count();
    if (series.latest) health.since_report = double(std::time(nullptr) - series.latest->time);
    const LineState lines = parts_.keeper.state();
    const json said = warnings(health);
    send_json(res, 200,
              json{{"lines",
                    {{"left", lines.left ? json(*lines.left) : json(nullptr)},
                     {"right", lines.right ? json(*lines.right) : json(nullptr)}}},
                   {"frame", boxes.sequence},
                   {"lost", boxes.lost},
                   {"control", health.control_answers},
                   {"warnings", said},
                   {"captures", newest_captures(parts_.pictures.names(), kThumbnails)}});
  });

  server.Get("/api/reports", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200,
              series_json(summarise_reports(file_tail(parts_.reports), std::time(nullptr))));
  });

  server.Get("/api/boxes", [this](const httplib::Request&, httplib::Response& res) {
    if (streams_.fetch_add(1) >= kMaxStreams) {
      streams_.fetch_sub(1);
      send_error(res, 503, "too many pages are open on this console");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    auto last = std::make_shared<uint64_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, last](std::size_t, httplib::DataSink& sink) {
          const auto begin = Clock::now();
          const BoxSnapshot s = parts_.feed.wait_newer(*last, std::chrono::milliseconds(1000));
          if (stopping_ || !sink.is_writable()) return false;
          std::string event;
          if (s.generation > *last) {
            *last = s.generation;
            event =
                "data: " + protocol::box_list_json({s.list, s.sequence, s.ms, s.values}, s.lost) +
                "\n\n";
          } else {
            event = ": idle\n\n";  // keeps the connection alive and shows us a page that left
          }
          if (!sink.write(event.data(), event.size())) return false;
          std::this_thread::sleep_until(begin + kOverlayInterval);
          return true;
        },
        [this](bool) { streams_.fetch_sub(1); });
  });

  server.Get("/api/picture.jpg", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.has_param("name") ? req.get_param_value("name") : "";
    const bool thumb = req.has_param("thumb");
    std::string why;
    const std::string jpeg = parts_.pictures.jpeg(name, thumb ? 320 : 960, &why);
    if (jpeg.empty()) return send_error(res, 404, why);
    res.set_header("Cache-Control", "max-age=3600");
    res.set_content(jpeg, "image/jpeg");
  });

  server.Get(R"(/captures/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    if (!is_capture_name(name)) return send_error(res, 400, "not a capture name: " + name);
    std::string why;
    const std::string png = parts_.pictures.file(name, &why);
    if (png.empty()) return send_error(res, 404, why);
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_content(png, "image/png");
  });

  server.Post("/api/line", [this](const httplib::Request& req, httplib::Response& res) {
    const LineParse parsed = parse_line_request(req.body);
    if (!parsed.request) return send_error(res, 400, parsed.error);
    const std::string why = parts_.keeper.place(*parsed.request);
    if (!why.empty()) return send_error(res, 502, why);
    send_json(res, 200, json{{"sent", line_command(*parsed.request)}});
  });

  server.Post("/api/capture", [this](const httplib::Request&, httplib::Response& res) {
    double wait = 0;
    {
      std::lock_guard<std::mutex> lock(limiter_mutex_);
      if (!limiter_.allow(std::chrono::duration<double>(Clock::now().time_since_epoch()).count(),
                          &wait)) {
        return send_error(
            res, 429,
            "one capture a second: try again in " + std::to_string(int(wait * 1000) + 1) + " ms");
      }
    }
    const auto before = parts_.pictures.names();
    const std::string why = parts_.keeper.capture();
    if (!why.empty()) return send_error(res, 502, why);
    // tripline writes the file a moment later (renamed into place whole): give the page its name
    // as soon as it is there, so the picture follows at once.
    std::string name;
    const auto deadline = Clock::now() + kCaptureWait;
    while (name.empty() && Clock::now() < deadline && !stopping_) {
      for (const std::string& n : newest_captures(parts_.pictures.names(), kThumbnails)) {
        if (std::find(before.begin(), before.end(), n) == before.end()) name = n;
      }
      if (name.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    send_json(res, 200,
              json{{"sent", protocol::capture_command()},
                   {"name", name.empty() ? json(nullptr) : json(name)}});
  });
}

}  // namespace console
