// The console's HTTP routes in-process, over real HTTP on loopback, with the console's real
// units (box feed, line keeper, capture folder, pictures, reports) around a stand-in control
// port: what each route answers from the files and the feeds, that a planted file is neither
// shown nor served, that the commands reach the port as the grammar spells them and are applied
// only when taken, and that the console's own refresh captures are pruned, the operator's kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "box_feed.h"
#include "capture_folder.h"
#include "console_routes.h"
#include "fake_control.h"
#include "http_client.h"
#include "http_server.h"
#include "line_keeper.h"
#include "pictures.h"
#include "process.h"
#include "report_cache.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kOlder = "capture-20261218-200000.123-000041.png";
const std::string kNewer = "capture-20261218-200001.000-000042.png";

// A capture as tripline writes it: the picture, with the file's time that of its name.
void write_capture(const std::string& dir, const std::string& name, const cv::Mat& picture) {
  cv::imwrite(dir + "/" + name, picture);
  const int64_t ms = console::capture_name_ms(*protocol::parse_capture_file_name(name));
  const timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000},
                             {ms / 1000, (ms % 1000) * 1000000}};
  utimensat(AT_FDCWD, (dir + "/" + name).c_str(), times, 0);
}
std::string name_now(uint64_t frame) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return protocol::capture_file_name(now, frame);
}

struct ConsoleRoutesTest : ::testing::Test {
  std::string dir = testsupport::make_temp_dir("console-routes");
  cv::Mat picture{108, 192, CV_8UC3, cv::Scalar(40, 80, 120)};
  consoletest::FakeControl control;
  console::BoxFeed feed{"/tripline-console-routes-none", [] {}};
  console::LineKeeper keeper{"127.0.0.1", control.port(), dir + "/lines.json",
                             console::LineState{600, std::nullopt}, [] { return true; }};
  // One refresh capture of ours kept, so that the pruning shows within two captures.
  console::CaptureFolder folder{dir, dir + "/refreshes.json", 1};
  console::Pictures pictures{folder};
  console::ReportCache reports{dir + "/reports.jsonl"};
  console::ConsoleRoutes routes{{feed, keeper, folder, pictures, reports, {}, nullptr, nullptr}};
  console::HttpServer server{routes};
  uint16_t port = 0;
  std::thread serving;

  void SetUp() override {
    for (const std::string& name : {kOlder, kNewer}) write_capture(dir, name, picture);
    std::ofstream(dir + "/not-a-capture.png") << "x";
    ASSERT_EQ(server.listen("127.0.0.1", 0), "");
    port = server.port();
    serving = std::thread([this] { server.run(); });
    // The keeper's first word at start, before the commands of the test.
    ASSERT_TRUE(testsupport::wait_until([&] { return !control.take().empty(); }, 5000ms));
  }
  void TearDown() override {
    server.stop();
    serving.join();
  }
  testsupport::HttpReply get(const std::string& path) {
    return testsupport::http_request(port, testsupport::http_get(port, path), 10s);
  }
  json get_json(const std::string& path) {
    const auto r = get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  testsupport::HttpReply post(const std::string& path, const std::string& body) {
    return testsupport::http_request(
        port,
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body,
        10s);
  }
  // tripline's part of a capture: the file is written before the connection is closed.
  void tripline_writes_captures() {
    control.on_command([this](const std::string& text) {
      static uint64_t frame = 100;
      if (text == "capture") write_capture(dir, name_now(++frame), picture);
    });
  }
};

TEST_F(ConsoleRoutesTest, StatusAndReportsComeFromTheFeedsAndTheFiles) {
  std::ofstream(dir + "/reports.jsonl")
      << R"({"count":2,"current":1,"fps":25,"time":"2026-12-18T21:51:02","total":2})"
         "\n"
         R"({"count":3,"current":1,"fps":24,"time":"2026-12-18T21:51:12","time_ms":1797627072000,)"
         R"("time_utc":"2026-12-18T20:51:12.000Z","total":5})"
         "\n";
  const json status = get_json("/api/status");
  EXPECT_EQ(status["lines"], json::parse(R"({"left":600,"right":null})"));
  EXPECT_EQ(status["applied"], json::parse(R"({"left":600,"right":null})"))
      << "the seeded line, sent and taken at start";
  EXPECT_EQ(status["frame"], 0);
  EXPECT_EQ(status["captures"], json::array({kNewer, kOlder}));
  EXPECT_EQ(status["picture"]["name"], kNewer);
  EXPECT_EQ(status["picture"]["frame"], 42);
  EXPECT_GT(status["picture"]["age"].get<double>(), 0);
  EXPECT_TRUE(status["control"].get<bool>());
  EXPECT_TRUE(status["boxes_age"].is_null());
  const json reports_now = get_json("/api/reports");
  EXPECT_EQ(reports_now["latest"],
            json::parse(R"({"t":1797627072,"fps":24,"current":1,"count":3,"total":5})"));
}

TEST_F(ConsoleRoutesTest, PicturesAndDownloadsOnlyOfCaptures) {
  const struct {
    std::string path;
    int status;
    const char* type;
  } cases[] = {
      {"/api/picture.jpg", 200, "image/jpeg"},  // the newest
      {"/api/picture.jpg?name=" + kOlder + "&thumb", 200, "image/jpeg"},
      {"/api/picture.jpg?name=not-a-capture.png", 404, "application/json"},
      {"/api/picture.jpg?name=capture-20261218-200002.000-000043.png", 404, "application/json"},
      {"/captures/" + kNewer, 200, "image/png"},
      {"/captures/not-a-capture.png", 400, "application/json"},
      {"/captures/..%2Fnot-a-capture.png", 404, "application/json"},
      {"/captures/capture-20261218-200002.000-000043.png", 404, "application/json"},
      {"/elsewhere", 404, "application/json"},
  };
  for (const auto& c : cases) {
    const auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
  }
  const auto thumb = get("/api/picture.jpg?name=" + kOlder + "&thumb");
  const cv::Mat decoded =
      cv::imdecode(std::vector<uint8_t>(thumb.body.begin(), thumb.body.end()), cv::IMREAD_COLOR);
  EXPECT_EQ(decoded.cols, 320);
  EXPECT_EQ(get("/captures/" + kNewer).body, testsupport::read_file(dir + "/" + kNewer));
}

// Whoever can write into the capture folder must not choose what the operator sees, nor make the
// console serve another file, hang on a pipe, or decode a picture of any size.
TEST_F(ConsoleRoutesTest, APlantedFileIsNeitherShownNorServed) {
  const std::string link = "capture-20991231-235959.999-999999.png";
  const std::string pipe = "capture-20991231-235959.999-999998.png";
  const std::string future = "capture-20991231-235959.999-999997.png";
  const std::string huge = "capture-20261218-200003.000-000044.png";
  ASSERT_EQ(symlink((dir + "/" + kNewer).c_str(), (dir + "/" + link).c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/" + pipe).c_str(), 0600), 0);
  cv::imwrite(dir + "/" + future, picture);  // a name far from its file's time
  // A PNG header that claims 30000 x 30000 pixels, in a small file with a time that fits.
  std::string header("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0u0\0\0u0\x08\x02\0\0\0", 29);
  std::ofstream(dir + "/" + huge, std::ios::binary) << header << std::string(100, '\0');
  const int64_t ms = console::capture_name_ms(*protocol::parse_capture_file_name(huge));
  const timespec times[2] = {{ms / 1000, 0}, {ms / 1000, 0}};
  utimensat(AT_FDCWD, (dir + "/" + huge).c_str(), times, 0);

  const json status = get_json("/api/status");
  EXPECT_EQ(status["picture"]["name"], huge) << "the newest that tripline could have written";
  EXPECT_EQ(status["captures"], json::array({future, huge, kNewer, kOlder}))
      << "listed: no link, no pipe";
  EXPECT_EQ(get("/captures/" + link).status, 404);
  EXPECT_EQ(get("/captures/" + pipe).status, 404);
  EXPECT_EQ(get("/api/picture.jpg?name=" + link).status, 404);
  const auto refused = get("/api/picture.jpg?name=" + huge);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(json::parse(refused.body)["error"],
            "the capture " + huge + " is not a PNG of the camera's frame");
}

// A line goes to the port as the grammar spells it, is applied once taken and kept; a crossing
// asks first; a capture answers with the name of the picture that tripline wrote for it.
TEST_F(ConsoleRoutesTest, CommandsReachTheControlPort) {
  tripline_writes_captures();
  auto line = post("/api/line", R"({"line":"right","position":1300})");
  EXPECT_EQ(line.status, 200) << line.body;
  EXPECT_EQ(json::parse(line.body)["applied"], "1300lineright");
  EXPECT_EQ(control.take(), std::vector<std::string>{"1300lineright"});
  EXPECT_EQ(testsupport::read_file(dir + "/lines.json"), "{\"left\":600,\"right\":1300}\n");
  EXPECT_EQ(get_json("/api/status")["applied"]["right"], 1300);
  EXPECT_EQ(post("/api/line", R"({"line":"middle","position":1})").status, 400);

  line = post("/api/line", R"({"line":"left","position":1500})");
  EXPECT_EQ(line.status, 409) << line.body;
  EXPECT_TRUE(json::parse(line.body)["confirm"].get<bool>());
  EXPECT_TRUE(control.take().empty()) << "nothing is sent before the operator confirms";
  line = post("/api/line", R"({"line":"left","position":1500,"confirm":true})");
  EXPECT_EQ(line.status, 200) << line.body;
  EXPECT_EQ(control.take(), std::vector<std::string>{"1500lineleft"});

  const auto capture = post("/api/capture", "{}");
  EXPECT_EQ(capture.status, 200) << capture.body;
  const json taken = json::parse(capture.body);
  EXPECT_EQ(taken["taken"], "capture");
  ASSERT_TRUE(taken["name"].is_string());
  EXPECT_EQ(get_json("/api/status")["picture"]["name"], taken["name"]);
  const auto again = post("/api/capture", "{}");
  EXPECT_EQ(again.status, 429) << again.body;
}

TEST_F(ConsoleRoutesTest, RefreshCapturesArePrunedTheOperatorsKept) {
  tripline_writes_captures();
  const auto capture = [&](const std::string& body) {
    testsupport::HttpReply r;
    // One capture a second across all pages: wait for the next second.
    testsupport::wait_until([&] { return (r = post("/api/capture", body)).status != 429; }, 3000ms);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  };
  const std::string first = capture(R"({"refresh":2})")["name"];
  const std::string operators = capture("{}")["name"];
  // A fresh picture exists: another page's refresh is not taken.
  const json skipped = capture(R"({"refresh":10})");
  EXPECT_EQ(skipped["name"], operators);
  EXPECT_TRUE(skipped.contains("skipped"));
  std::this_thread::sleep_for(1200ms);  // the refresh interval under test: not scaled
  const std::string second = capture(R"({"refresh":2})")["name"];
  EXPECT_NE(second, first);
  EXPECT_FALSE(std::ifstream(dir + "/" + first)) << "our older refresh capture is gone";
  EXPECT_TRUE(std::ifstream(dir + "/" + second));
  EXPECT_TRUE(std::ifstream(dir + "/" + operators)) << "the operator's is kept";
  const json status = get_json("/api/status");
  EXPECT_EQ(status["picture"]["name"], second);
  EXPECT_TRUE(status["picture"]["refresh"].get<bool>());
  EXPECT_EQ(status["captures"][0], operators) << "ours are not listed as the operator's";
  // The list survives a restart of the console.
  console::CaptureFolder again(dir, dir + "/refreshes.json", 1);
  again.look();
  const auto files = again.files();
  for (const auto& f : files) EXPECT_EQ(f.refresh, f.name == second) << f.name;
}

}  // namespace
