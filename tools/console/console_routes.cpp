/*
 * Turns each HTTP request into calls on the console's units and packs the outcome into a response.
 * A request is first given a kind of work, then answered; both steps run the same refusal check,
 * so nothing is looked up or commanded for a refused one. Wherever the capture list is read,
 * look() is called on the folder first. Commands go through the keeper, whose outcome becomes an
 * error, a waiting answer or a done one. The capture limiter is shared by all pages and guarded by
 * a mutex.
 */
#include "console_routes.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <memory>

#include "box_json.h"
#include "command.h"
#include "page.h"

namespace console {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kThumbnails = 8;
constexpr int kPictureWidth = 960;
constexpr int kThumbnailWidth = 320;

Response json_response(int status, const json& body) {
  Response r;
  r.status = status;
  r.body = body.dump();
  r.header("Cache-Control", "no-store");
  return r;
}

int64_t wall_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

json optional_position(const std::optional<int32_t>& p) { return p ? json(*p) : json(nullptr); }

}  // namespace

ConsoleRoutes::ConsoleRoutes(ConsoleParts parts)
    : parts_(std::move(parts)), started_(Clock::now()) {}

std::optional<Response> ConsoleRoutes::refused(const Request& request) const {
  const Policy& policy = parts_.policy;
  const RequestFacts facts{
      request.method,
      request.header("Host"),
      request.header("Origin"),
      request.header("Sec-Fetch-Site"),
      request.header("Content-Type"),
      request_token(request.header("Authorization"), request.header("Cookie"))};
  // The page address that carries the token is handled before the refusal check: on that first
  // visit the browser has no cookie yet and would otherwise get a 401.
  if (auto landing = token_landing(request, policy.token, kTokenCookie)) return landing;
  const std::string why = refusal(facts, policy);
  if (why.empty()) return std::nullopt;
  const bool token_wrong = !policy.token.empty() && !token_matches(policy.token, facts.token);
  return error_response(token_wrong ? 401 : 403, why);
}

std::string ConsoleRoutes::picture_name(const Request& request) {
  if (request.has_query("name")) return request.query_value("name");
  parts_.folder.look();
  const auto newest = newest_capture(parts_.folder.files());
  return newest ? newest->name : "";
}

// Chooses where the request will run. A refused one stays on the loop, since only a short answer
// follows. A picture needs the picture lane only while its scaled form is not cached at the wanted
// width; picture() must pick between the same two widths, or this forecast is wrong.
Work ConsoleRoutes::work(const Request& request) {
  if (refused(request)) return Work::kLoop;
  if (request.method == "POST") return Work::kCommand;
  if (request.path == "/api/picture.jpg") {
    const int width = request.has_query("thumb") ? kThumbnailWidth : kPictureWidth;
    return parts_.pictures.cached(picture_name(request), width) ? Work::kLoop : Work::kPicture;
  }
  return Work::kLoop;
}

Response ConsoleRoutes::respond(const Request& request) {
  if (auto refusal = refused(request)) return std::move(*refusal);
  const std::string& path = request.path;
  if (request.method == "POST") {
    if (path == "/api/line") return line(request);
    if (path == "/api/capture") return capture(request);
  } else if (path == "/") {
    return page_response(kPage);
  } else if (path == "/api/status") {
    return status();
  } else if (path == "/api/reports") {
    return reports();
  } else if (path == "/api/chart") {
    if (!parts_.chart)
      return error_response(404, "the console keeps no box record (--record none)");
    Response r = json_response(200, nullptr);
    r.body = parts_.chart->latest();
    return r;
  } else if (path == "/api/boxes") {
    Response r;
    r.stream = true;
    return r;
  } else if (path == "/api/picture.jpg") {
    return picture(request);
  } else if (path.rfind("/captures/", 0) == 0) {
    return download(request);
  }
  return error_response(404, "no such page: " + path);
}

StreamSet::Event ConsoleRoutes::stream_event(uint64_t* generation) {
  const BoxSnapshot s = parts_.feed.snapshot();
  // The caller's generation records what it has been given. Nothing newer gives a null event;
  // otherwise it jumps to the snapshot's, so going from 5 to 8 yields one event with the present
  // list, not three.
  if (s.generation <= *generation) return nullptr;
  *generation = s.generation;
  // The blank line made by the second newline ends an event in the event-stream format; without it
  // the browser would keep waiting for more.
  return std::make_shared<const std::string>(
      "data: " + protocol::box_list_json({s.list, s.sequence, s.ms, s.values}, s.lost) + "\n\n");
}

Response ConsoleRoutes::status() {
  parts_.folder.look();
  const BoxSnapshot boxes = parts_.feed.snapshot();
  // Two clocks are needed: uptime and box age use the steady clock, which a change of system time
  // cannot disturb, while reports and capture files carry wall time. A report stamped ahead of now
  // gives a negative age, which raises no warning.
  const auto now = Clock::now();
  const int64_t now_ms = wall_ms();
  const ReportSeries series = parts_.reports.series(now_ms / 1000);
  Health health;
  health.uptime = std::chrono::duration<double>(now - started_).count();
  health.control_answers = parts_.keeper.control_answers();
  if (boxes.at) health.since_boxes = std::chrono::duration<double>(now - *boxes.at).count();
  if (series.latest) health.since_report = double(now_ms / 1000 - series.latest->time);
  const LineState lines = parts_.keeper.state();
  const LineState applied = parts_.keeper.applied();
  const std::vector<CaptureFile> files = parts_.folder.files();
  json picture = nullptr;
  if (const auto newest = newest_capture(files)) {
    picture = {{"name", newest->name},
               {"frame", newest->frame},
               {"age", double(now_ms - newest->mtime_ms) / 1000.0},
               {"refresh", newest->refresh}};
  }
  json kept = json::array();
  for (const CaptureFile& f : kept_captures(files, kThumbnails)) kept.push_back(f.name);
  const auto age = [](const std::optional<double>& s) { return s ? json(*s) : json(nullptr); };
  return json_response(
      200,
      json{{"lines",
            {{"left", optional_position(lines.left)}, {"right", optional_position(lines.right)}}},
           {"applied",
            {{"left", optional_position(applied.left)},
             {"right", optional_position(applied.right)}}},
           {"frame", boxes.sequence},
           {"lost", boxes.lost},
           {"control", health.control_answers},
           {"boxes_age", age(health.since_boxes)},
           {"report_age", age(health.since_report)},
           {"warnings", warnings(health)},
           {"picture", picture},
           {"captures", kept},
           {"audit", parts_.audit ? parts_.audit->status_json(now_ms) : json(nullptr)}});
}

Response ConsoleRoutes::reports() {
  return json_response(200, series_json(parts_.reports.series(wall_ms() / 1000)));
}

Response ConsoleRoutes::picture(const Request& request) {
  const std::string name = picture_name(request);
  if (name.empty()) return error_response(404, "no capture in " + parts_.folder.folder() + " yet");
  std::string why;
  const bool thumb = request.has_query("thumb");
  std::string jpeg = parts_.pictures.jpeg(name, thumb ? kThumbnailWidth : kPictureWidth, &why);
  if (jpeg.empty()) return error_response(404, why);
  Response r;
  r.type = "image/jpeg";
  r.body = std::move(jpeg);
  // A capture's name is never written twice; without one the answer is whatever is newest.
  r.header("Cache-Control", request.has_query("name") ? "max-age=3600" : "no-store");
  return r;
}

Response ConsoleRoutes::download(const Request& request) {
  const std::string name = request.path.substr(std::string("/captures/").size());
  // The tests go from path to name to file: nothing reaches the folder, or the Content-Disposition
  // header below, unless is_capture_name() accepts it.
  if (name.find('/') != std::string::npos) return error_response(404, "no such page");
  if (!is_capture_name(name)) return error_response(400, "not a capture name: " + name);
  Response r;
  std::string why;
  r.file = parts_.folder.open(name, Pictures::kMaxFileBytes, &r.file_size, &why);
  if (!r.file.valid()) return error_response(404, why);
  r.type = "image/png";
  r.header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  return r;
}

Response ConsoleRoutes::line(const Request& request) {
  const LineParse parsed = parse_line_request(request.body);
  if (!parsed.request) return error_response(400, parsed.error);
  const std::string ask = needs_confirmation(*parsed.request, parts_.keeper.state());
  // 409 with confirm true tells the page to ask the operator and send the request again with
  // confirm set; the keeper has not been told of the new position yet.
  if (!ask.empty()) return json_response(409, json{{"error", ask}, {"confirm", true}});
  const std::string command = line_command(*parsed.request);
  const LineKeeper::Outcome outcome = parts_.keeper.place(*parsed.request);
  if (!outcome.error.empty()) return error_response(502, outcome.error);
  if (!outcome.taken)
    return json_response(202, json{{"waiting", command}, {"why", outcome.waiting}});
  return json_response(200, json{{"applied", command}});
}

Response ConsoleRoutes::capture(const Request& request) {
  const CaptureParse parsed = parse_capture_request(request.body);
  if (!parsed.ok) return error_response(400, parsed.error);
  if (parsed.refresh_s) {
    // Several pages refreshing share the pictures: none is taken while a fresh one exists.
    parts_.folder.look();
    const auto newest = newest_capture(parts_.folder.files());
    const double age = newest ? double(wall_ms() - newest->mtime_ms) / 1000.0 : 1e9;
    // The margin of 1 s lets a page whose timer fires slightly early still get its picture: with
    // refresh 10, an age of 8.5 is skipped and 9.2 goes on. With no capture the age is 1e9, beyond
    // any allowed refresh, so newest is set whenever this branch is entered.
    if (age < *parsed.refresh_s - 1) {
      return json_response(
          200, json{{"skipped", "the newest picture is " + std::to_string(int(age)) + " s old"},
                    {"name", newest->name}});
    }
  }
  double wait = 0;
  {
    // The lock covers only the limiter, not the command that follows and may wait. The slot is
    // spent here even if the capture then fails.
    std::lock_guard<std::mutex> lock(limiter_mutex_);
    if (!limiter_.allow(std::chrono::duration<double>(Clock::now().time_since_epoch()).count(),
                        &wait)) {
      // Adding 1 ms after the truncation keeps the client from coming back just too early: a wait
      // of 0.25 s becomes 251 ms.
      return error_response(429, "one capture a second: try again in " +
                                     std::to_string(int(wait * 1000) + 1) + " ms");
    }
  }
  // The mark must be taken before the command; taken later, the new file could already count as
  // seen and arrived_after() would miss it.
  const uint64_t before = parts_.folder.look();
  const LineKeeper::Outcome outcome = parts_.keeper.capture();
  if (!outcome.error.empty()) return error_response(502, outcome.error);
  const std::string command = protocol::capture_command();
  if (!outcome.taken)
    return json_response(202, json{{"waiting", command}, {"why", outcome.waiting}});
  // tripline closes the connection once the file is written: what arrived meanwhile is it,
  // unless another capture came at the same moment.
  parts_.folder.look();
  const std::vector<CaptureFile> arrived = parts_.folder.arrived_after(before);
  json name = nullptr;
  // With none or several new files it is unclear which one is this capture, so the name stays null
  // and no file is marked as a refresh.
  if (arrived.size() == 1) {
    name = arrived.front().name;
    if (parsed.refresh_s) parts_.folder.mark_refresh(arrived.front().name);
  }
  return json_response(200, json{{"taken", command}, {"name", name}});
}

}  // namespace console
