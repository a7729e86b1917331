// tripline-console: the operator's page in a browser. Shows a recent capture with the live boxes
// over it, two line handles to drag, the counts of the receiver's reports and the captures. It
// talks to tripline only through the system's own interfaces: the control port, the box
// channel, the capture folder and tripline-receiver's --jsonl file. See --help.
// Its logic lives in console_logic, box_feed, line_keeper and pictures; this file is the options
// and the HTTP routes, a few lines each, kept together so that every route can be read at once.
#include <httplib.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "box_channel.h"
#include "box_feed.h"
#include "box_json.h"
#include "command.h"
#include "console_logic.h"
#include "endpoints.h"
#include "line_keeper.h"
#include "page.h"
#include "pictures.h"
#include "shm_names.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Box lists go to each page at most this often (50 a second): more than a browser draws
// smoothly is not sent, while lists at the camera's 25 a second go out as soon as they come
// (a gap equal to the frame period would hold each list back by up to a whole period).
constexpr auto kOverlayInterval = std::chrono::milliseconds(20);
// Each open page holds one server thread for its box stream.
constexpr int kMaxStreams = 4;
constexpr std::size_t kThumbnails = 8;
constexpr auto kCaptureWait = std::chrono::milliseconds(2000);

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "tripline-console: %s\n", why.c_str());
  std::exit(1);
}

std::string read_token(const std::string& token_file) {
  std::string token;
  if (!token_file.empty()) {
    std::ifstream in(token_file);
    if (!in) fail("cannot read the token file " + token_file);
    std::getline(in, token);
  } else if (const char* env = std::getenv("TRIPLINE_CONSOLE_TOKEN")) {
    token = env;
  }
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (!token.empty() && token.size() < 16) fail("the token must have at least 16 characters");
  return token;
}

std::string default_state_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  const std::string dir =
      state && *state ? std::string(state) : std::string(home ? home : ".") + "/.local/state";
  return dir + "/tripline/console-lines.json";
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}
void send_error(httplib::Response& res, int status, const std::string& why) {
  send_json(res, status, json{{"error", why}});
}

std::optional<int32_t> seed_value(int v) {
  return v < 0 ? std::nullopt : std::optional<int32_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CLI::App app{
      "The operator's console: a page that shows tripline's scene with the live boxes, lets the\n"
      "operator drag the two counting lines, charts the receiver's reports and takes captures.\n"
      "It binds to 127.0.0.1 unless told otherwise; any other address needs a token, read from\n"
      "--token-file or the environment variable TRIPLINE_CONSOLE_TOKEN (at least 16 characters),\n"
      "which the browser gives once as http://HOST:PORT/?token=TOKEN.",
      "tripline-console"};
  std::string listen = "127.0.0.1";
  int port = 8080;
  std::string captures = "captures", reports = "reports.jsonl", state_path = default_state_path();
  std::string channel = protocol::name_or_default(std::getenv(protocol::kBoxChannelVariable),
                                                  protocol::kDefaultBoxChannel);
  std::string control_host = "127.0.0.1", token_file;
  int control_port = protocol::kControlPort;
  int seed_left = -1, seed_right = -1;
  app.add_option("--listen", listen, "address to serve on")->capture_default_str();
  app.add_option("--port", port, "TCP port to serve on")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  app.add_option("--captures", captures, "tripline's capture folder")->capture_default_str();
  app.add_option("--reports", reports, "the report file of tripline-receiver --jsonl")
      ->capture_default_str();
  app.add_option("--state", state_path, "where the operator's line positions are kept")
      ->capture_default_str();
  app.add_option("--boxes", channel,
                 std::string("the box channel's shared-memory name (default: $") +
                     protocol::kBoxChannelVariable + " or " + protocol::kDefaultBoxChannel + ")");
  app.add_option("--control-host", control_host, "tripline's control server address")
      ->capture_default_str()
      ->check(CLI::ValidIPV4);
  app.add_option("--control-port", control_port, "tripline's control port")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  app.add_option("--token-file", token_file, "file whose first line is the token");
  app.add_option("--left", seed_left,
                 "left line position to keep when the state file does not exist yet")
      ->check(CLI::Range(0, console::kFrameWidth));
  app.add_option("--right", seed_right,
                 "right line position to keep when the state file does not exist yet")
      ->check(CLI::Range(0, console::kFrameWidth));
  CLI11_PARSE(app, argc, argv);

  if (protocol::box_channel_name(channel).empty())
    fail("--boxes " + channel + " is not a shared-memory name");
  console::Policy policy;
  policy.loopback_only = console::is_loopback_host(listen);
  policy.token = read_token(token_file);
  if (!policy.loopback_only && policy.token.empty()) {
    fail("serving on " + listen + " needs a token (--token-file or TRIPLINE_CONSOLE_TOKEN)");
  }

  // Signals are taken by one thread, so that stopping the server happens outside a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const auto started = Clock::now();
  // The feed tells the keeper when tripline comes back, and the keeper asks the feed whether
  // lists flow: the keeper is made after the feed and goes before it, and the feed reaches it
  // only under this lock while it exists.
  std::unique_ptr<console::LineKeeper> keeper;
  std::mutex keeper_mutex;
  bool keeper_ready = false;
  console::BoxFeed feed(protocol::box_channel_name(channel), [&] {
    std::lock_guard<std::mutex> lock(keeper_mutex);
    if (keeper_ready) keeper->tripline_back();
  });
  auto lists_flowing = [&feed] {
    const auto at = feed.snapshot().at;
    return at && Clock::now() - *at < std::chrono::duration<double>(console::kBoxSilence);
  };
  try {
    keeper = std::make_unique<console::LineKeeper>(
        control_host, uint16_t(control_port), state_path,
        console::LineState{seed_value(seed_left), seed_value(seed_right)}, lists_flowing);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  {
    std::lock_guard<std::mutex> lock(keeper_mutex);
    keeper_ready = true;
  }
  console::Pictures pictures(captures);
  console::CaptureLimiter limiter(1.0);
  std::mutex limiter_mutex;
  std::atomic<int> streams{0};
  std::atomic<bool> stopping{false};

  httplib::Server server;
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    console::RequestFacts facts{req.method,
                                req.get_header_value("Host"),
                                req.get_header_value("Origin"),
                                req.get_header_value("Sec-Fetch-Site"),
                                req.get_header_value("Content-Type"),
                                console::request_token(req.get_header_value("Authorization"),
                                                       req.get_header_value("Cookie"))};
    // The one way in for a browser: the token in the address once, then a cookie.
    if (!policy.token.empty() && req.method == "GET" && req.path == "/" && req.has_param("token") &&
        console::token_matches(policy.token, req.get_param_value("token"))) {
      res.set_header("Set-Cookie", std::string(console::kTokenCookie) + "=" + policy.token +
                                       "; HttpOnly; SameSite=Strict; Path=/");
      res.set_redirect("/");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string why = console::refusal(facts, policy);
    if (why.empty()) return httplib::Server::HandlerResponse::Unhandled;
    send_error(
        res,
        !policy.token.empty() && !console::token_matches(policy.token, facts.token) ? 401 : 403,
        why);
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; style-src 'self' 'unsafe-inline'; "
                   "script-src 'self' 'unsafe-inline'; img-src 'self' data:");
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(console::kPage, "text/html; charset=utf-8");
  });

  server.Get("/api/status", [&](const httplib::Request&, httplib::Response& res) {
    const console::BoxSnapshot boxes = feed.snapshot();
    const auto now = Clock::now();
    const console::ReportSeries series =
        console::summarise_reports(console::file_tail(reports), std::time(nullptr));
    console::Health health;
    health.uptime = std::chrono::duration<double>(now - started).count();
    health.control_answers = keeper->control_answers();
    if (boxes.at) health.since_boxes = std::chrono::duration<double>(now - *boxes.at).count();
    if (series.latest) health.since_report = double(std::time(nullptr) - series.latest->time);
    const console::LineState lines = keeper->state();
    json warnings = console::warnings(health);
    send_json(res, 200,
              json{{"lines",
                    {{"left", lines.left ? json(*lines.left) : json(nullptr)},
                     {"right", lines.right ? json(*lines.right) : json(nullptr)}}},
                   {"frame", boxes.sequence},
                   {"lost", boxes.lost},
                   {"control", health.control_answers},
                   {"warnings", warnings},
                   {"captures", console::newest_captures(pictures.names(), kThumbnails)}});
  });

  server.Get("/api/reports", [&](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200,
              console::series_json(
                  console::summarise_reports(console::file_tail(reports), std::time(nullptr))));
  });

  server.Get("/api/boxes", [&](const httplib::Request&, httplib::Response& res) {
    if (streams.fetch_add(1) >= kMaxStreams) {
      streams.fetch_sub(1);
      send_error(res, 503, "too many pages are open on this console");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    auto last = std::make_shared<uint64_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream",
        [&, last](std::size_t, httplib::DataSink& sink) {
          const auto begin = Clock::now();
          const console::BoxSnapshot s = feed.wait_newer(*last, std::chrono::milliseconds(1000));
          if (stopping || !sink.is_writable()) return false;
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
        [&](bool) { streams.fetch_sub(1); });
  });

  server.Get("/api/picture.jpg", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.has_param("name") ? req.get_param_value("name") : "";
    const bool thumb = req.has_param("thumb");
    std::string why;
    const std::string jpeg = pictures.jpeg(name, thumb ? 320 : 960, &why);
    if (jpeg.empty()) return send_error(res, 404, why);
    res.set_header("Cache-Control", "max-age=3600");
    res.set_content(jpeg, "image/jpeg");
  });

  server.Get(R"(/captures/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    if (!console::is_capture_name(name)) return send_error(res, 400, "not a capture name: " + name);
    std::string why;
    const std::string png = pictures.file(name, &why);
    if (png.empty()) return send_error(res, 404, why);
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_content(png, "image/png");
  });

  server.Post("/api/line", [&](const httplib::Request& req, httplib::Response& res) {
    const console::LineParse parsed = console::parse_line_request(req.body);
    if (!parsed.request) return send_error(res, 400, parsed.error);
    const std::string why = keeper->place(*parsed.request);
    if (!why.empty()) return send_error(res, 502, why);
    send_json(res, 200, json{{"sent", console::line_command(*parsed.request)}});
  });

  server.Post("/api/capture", [&](const httplib::Request&, httplib::Response& res) {
    double wait = 0;
    {
      std::lock_guard<std::mutex> lock(limiter_mutex);
      if (!limiter.allow(std::chrono::duration<double>(Clock::now().time_since_epoch()).count(),
                         &wait)) {
        return send_error(
            res, 429,
            "one capture a second: try again in " + std::to_string(int(wait * 1000) + 1) + " ms");
      }
    }
    const auto before = pictures.names();
    const std::string why = keeper->capture();
    if (!why.empty()) return send_error(res, 502, why);
    // tripline writes the file a moment later (renamed into place whole): give the page its name
    // as soon as it is there, so the picture follows at once.
    std::string name;
    const auto deadline = Clock::now() + kCaptureWait;
    while (name.empty() && Clock::now() < deadline && !stopping) {
      for (const std::string& n : console::newest_captures(pictures.names(), kThumbnails)) {
        if (std::find(before.begin(), before.end(), n) == before.end()) name = n;
      }
      if (name.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    send_json(res, 200,
              json{{"sent", protocol::capture_command()},
                   {"name", name.empty() ? json(nullptr) : json(name)}});
  });

  if (!server.bind_to_port(listen.c_str(), port)) {
    fail("cannot serve on " + listen + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stopping = true;
    server.stop();
  });
  std::printf("tripline-console: serving on http://%s:%d\n",
              listen.find(':') == std::string::npos ? listen.c_str() : ("[" + listen + "]").c_str(),
              port);
  server.listen_after_bind();
  if (!stopping) {
    stopping = true;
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
