// The console's HTTP routes in-process, over real HTTP on loopback, with the console's real
// units (box feed, line keeper, pictures) around a stand-in control port: what each route answers
// from the files and the feeds, and that the commands reach the port as the grammar spells them.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "box_feed.h"
#include "console_routes.h"
#include "fake_control.h"
#include "line_keeper.h"
#include "loopback.h"
#include "pictures.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kOlder = "capture-20261218-200000.123-000041.png";
const std::string kNewer = "capture-20261218-200001.000-000042.png";

struct ConsoleRoutesTest : ::testing::Test {
  std::string dir = testsupport::make_temp_dir("console-routes");
  consoletest::FakeControl control;
  console::BoxFeed feed{"/tripline-console-routes-none", [] {}};
  console::LineKeeper keeper{"127.0.0.1", control.port(), dir + "/lines.json",
                             console::LineState{600, std::nullopt}, [] { return true; }};
  console::Pictures pictures{dir};
  console::ConsoleRoutes routes{{feed, keeper, pictures, dir + "/reports.jsonl", {}}};
  httplib::Server server;
  int port = 0;
  std::thread serving;

  void SetUp() override {
    const cv::Mat picture(108, 192, CV_8UC3, cv::Scalar(40, 80, 120));
    for (const std::string& name : {kOlder, kNewer}) cv::imwrite(dir + "/" + name, picture);
    std::ofstream(dir + "/not-a-capture.png") << "x";
    routes.install(server);
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    serving = std::thread([this] { server.listen_after_bind(); });
    ASSERT_TRUE(testsupport::wait_until([&] { return server.is_running(); }, 5000ms));
    // The keeper's first word at start, before the commands of the test.
    ASSERT_TRUE(testsupport::wait_until([&] { return !control.take().empty(); }, 5000ms));
  }
  void TearDown() override {
    routes.stop();
    server.stop();
    if (serving.joinable()) serving.join();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c;
  }
  json get_json(const std::string& path) {
    const auto r = client().Get(path.c_str());
    EXPECT_TRUE(r && r->status == 200) << path << (r ? ": " + r->body : "");
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    return client().Post(path.c_str(), body, "application/json");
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
  EXPECT_EQ(status["frame"], 0);
  EXPECT_EQ(status["captures"], json::array({kNewer, kOlder}));
  EXPECT_TRUE(status["control"].get<bool>());
  const json reports = get_json("/api/reports");
  EXPECT_EQ(reports["latest"],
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
      {"/captures/capture-20261218-200002.000-000043.png", 404, "application/json"},
  };
  for (const auto& c : cases) {
    const auto r = client().Get(c.path.c_str());
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
  }
  const auto thumb = client().Get(("/api/picture.jpg?name=" + kOlder + "&thumb").c_str());
  const cv::Mat decoded =
      cv::imdecode(std::vector<uint8_t>(thumb->body.begin(), thumb->body.end()), cv::IMREAD_COLOR);
  EXPECT_EQ(decoded.cols, 320);
  EXPECT_EQ(client().Get(("/captures/" + kNewer).c_str())->body,
            testsupport::read_file(dir + "/" + kNewer));
}

// A line goes to the port as the grammar spells it and is kept; a capture answers with the name
// of the picture that tripline writes for it, and a second one within the second is refused.
TEST_F(ConsoleRoutesTest, CommandsReachTheControlPort) {
  auto line = post("/api/line", R"({"line":"right","position":1300})");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->status, 200) << line->body;
  EXPECT_EQ(json::parse(line->body)["sent"], "1300lineright");
  EXPECT_EQ(control.take(), std::vector<std::string>{"1300lineright"});
  EXPECT_EQ(testsupport::read_file(dir + "/lines.json"), "{\"left\":600,\"right\":1300}\n");
  EXPECT_EQ(post("/api/line", R"({"line":"middle","position":1})")->status, 400);

  // tripline's part: the capture command comes, then the file.
  const std::string taken = "capture-20261218-200005.000-000050.png";
  std::thread tripline([&] {
    if (testsupport::wait_until([&] { return !control.take().empty(); }, 5000ms))
      std::ofstream(dir + "/" + taken) << "png";
  });
  const auto capture = post("/api/capture", "{}");
  tripline.join();
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->status, 200) << capture->body;
  EXPECT_EQ(json::parse(capture->body),
            json::parse(R"({"sent":"capture","name":")" + taken + R"("})"));
  const auto again = post("/api/capture", "{}");
  EXPECT_EQ(again->status, 429) << again->body;
}

}  // namespace
