// The real tripline process on the emulated board: frames from tripline-source through shared
// memory, detections from the motion or replay detector, commands on 8701, reports on 8700.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "box_watch.h"
#include "crossings.h"
#include "e2e_support.h"
#include "log_line.h"
#include "process.h"
#include "scene.h"
#include "telemetry_message.h"

using namespace std::chrono_literals;
using testsupport::Process;

namespace {

// Generous: sanitizer builds on a loaded machine run the motion detector far below real time.
constexpr auto kReportWait = 60s;

class TriplineE2E : public ::testing::Test {
 protected:
  void start_tripline(const testsupport::Env& extra = {}) {
    tripline_ =
        std::make_unique<Process>(std::vector<std::string>{"tripline"}, run_.env(extra), run_.log);
  }
  void start_source(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"tripline-source", "--shm", run_.shm};
    argv.insert(argv.end(), args.begin(), args.end());
    source_ = std::make_unique<Process>(argv, testsupport::Env{}, run_.file("source.log"));
  }
  // Places a line and waits for the server's log line, so the order of later events is known.
  void command(const std::string& text) {
    ASSERT_TRUE(e2e::send_control(text, 20s)) << "no control server on 8701";
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          return testsupport::count_lines_with(run_.log,
                                               "Socket server got message: " + text + ".") > 0;
        },
        20s))
        << text << " was not logged";
  }
  std::string write_file(const std::string& name, const std::string& text) {
    std::ofstream(run_.file(name)) << text;
    return run_.file(name);
  }
  int dec_lines() { return testsupport::count_lines_with(run_.log, "]: dec["); }

  e2e::BoardRun run_;
  std::unique_ptr<Process> tripline_, source_;
};

// The value of a telemetry text of the given kind, as the receiver reads it; these counters are
// never negative.
std::optional<long> value_of(const std::string& text, protocol::Kind kind) {
  const auto message = protocol::parse_text(text);
  if (!message || message->kind != kind || message->value < 0) return std::nullopt;
  return message->value;
}

// Whether the log line is text, logged by function.
bool logged_by(const std::string& line, const std::string& function, const std::string& text) {
  const auto parsed = protocol::parse_log_line(line);
  return parsed && parsed->function == function && parsed->text == text;
}

// A replayed record on every frame: shows that passes are being made.
const char* kEveryFrameOneBox = "0 0.9 0 0.25 0.5 0.75 1.0\n";

TEST_F(TriplineE2E, CrossingsOfTheSceneReachTheReceiverAsFourWholeMessagesInOrder) {
  // One object walks rightwards and one leftwards; each passes one line inwards (not counted)
  // and the other outwards (counted). Centres sit 12 px from the lines in every frame and never
  // more than one object per lane is in the picture, so the counter's two-centre memory suffices.
  const std::string scene_text =
      "background 16\n"
      "object -84 300 24 0 80 200\n"
      "object 2004 780 -24 0 80 200\n";
  std::istringstream scene_in(scene_text);
  const framesource::Scene scene = framesource::parse_scene(scene_in);
  ASSERT_EQ(oracle::expected_crossings(scene, 600, 1320, 200), 2) << "the scene itself is wrong";

  e2e::TelemetryListener receiver;
  start_tripline({{"TRIPLINE_DETECTOR", "motion"}});
  command("600lineleft");
  command("1320lineright");
  // Lossless: the detector sees every frame, however slow this build is. After the two walks the
  // picture stays empty and frames keep coming, so report windows keep closing.
  start_source({"--scene", write_file("scene.txt", scene_text), "--lossless", "--fps", "0"});

  long total = 0;
  std::size_t seen = 0;
  bool quiet_report = false;  // a report made when nothing was in the picture any more
  const auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(kReportWait);
  while (!(total >= 2 && quiet_report) && std::chrono::steady_clock::now() < deadline) {
    const auto messages = receiver.messages();
    for (; seen + 4 <= messages.size(); seen += 4) {
      SCOPED_TRACE("report " + std::to_string(seen / 4));
      for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(messages[seen + i].bytes, 1024u);
      EXPECT_TRUE(value_of(messages[seen].text, protocol::Kind::fps)) << messages[seen].text;
      const auto current = value_of(messages[seen + 1].text, protocol::Kind::current);
      ASSERT_TRUE(current) << messages[seen + 1].text;
      const bool empty_picture = *current == 0;
      const auto count = value_of(messages[seen + 2].text, protocol::Kind::count);
      ASSERT_TRUE(count) << messages[seen + 2].text;
      total += *count;
      EXPECT_EQ(messages[seen + 3].text, "0info");
      quiet_report = total >= 2 && empty_picture;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(total, 2) << "after " << seen / 4 << " reports";
  EXPECT_TRUE(quiet_report) << "no report came after the objects had left";
  EXPECT_TRUE(tripline_->running());
}

TEST_F(TriplineE2E, WithoutReceiverTheLoopGoesOnAndLogsEachLostMessage) {
  // Nobody listens on 8700 here: the test has a loopback of its own.
  start_tripline({{"TRIPLINE_DETECTOR", "replay"},
                  {"TRIPLINE_REPLAY_FILE", write_file("replay.txt", kEveryFrameOneBox)},
                  {"TRIPLINE_REPLAY_LOOP", "1"}});
  start_source({"--pattern", "--fps", "50"});
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return testsupport::count_lines_with(run_.log, "Fail to connect to the socket.") >= 4;
      },
      kReportWait));
  const int decoded_at_report = dec_lines();
  // Frames are still decoded after the failed report: the loop did not stop or stall.
  EXPECT_TRUE(testsupport::wait_until([&] { return dec_lines() > decoded_at_report + 5; }, 20s));
  EXPECT_EQ(testsupport::count_lines_with(run_.log, "[socket_send]["),
            testsupport::count_lines_with(run_.log, "Fail to connect to the socket."))
      << "a message was reported as sent";
  EXPECT_TRUE(tripline_->running());
}

TEST_F(TriplineE2E, FirstLineIsEnterAndCaptureWritesA1080pPng) {
  start_tripline({{"TRIPLINE_DETECTOR", "replay"},
                  {"TRIPLINE_REPLAY_FILE", write_file("replay.txt", kEveryFrameOneBox)},
                  {"TRIPLINE_REPLAY_LOOP", "1"}});
  start_source({"--random", "2", "--fps", "25"});
  // A capture asked for once frames flow must give a whole 1920x1080 picture.
  ASSERT_TRUE(testsupport::wait_until([&] { return dec_lines() > 0; }, 30s)) << "no frame decoded";
  ASSERT_TRUE(e2e::send_control("capture", 10s));
  std::string png;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(run_.captures, ec))
          if (entry.path().extension() == ".png") png = entry.path().string();
        return !png.empty();
      },
      20s))
      << "no PNG in " << run_.captures;
  const cv::Mat picture = cv::imread(png, cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(picture.empty()) << png << " does not decode";
  EXPECT_EQ(picture.cols, 1920);
  EXPECT_EQ(picture.rows, 1080);
  EXPECT_EQ(picture.channels(), 3);

  const auto lines = e2e::log_lines(run_.log);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(logged_by(lines.front(), "main", "Enter.")) << lines.front();
}

TEST_F(TriplineE2E, ReplayedRecordsArePublishedAndLoggedExactlyAsDecoded) {
  // Through the real process: single-precision products, limits, special values, reversed
  // corners, a frame without records (no publication) and a short record (skipped, its index
  // kept). After the script the detector returns nothing.
  const std::string script =
      "0 0.9 0 0.25 0.5 0.75 1.0\n"
      "-\n"
      "0 0.9 0 0.1 0.3 0.7 0.9 | 0 0.8 0 nan inf -inf 1.2 | 1 2 3 | 0 0.7 0 -0.1 0.0005 0.9999 1\n"
      "0 0.9 0 0.75 0.9 0.25 0.1\n";
  testsupport::BoxWatch boxes(run_.boxes);
  start_tripline({{"TRIPLINE_DETECTOR", "replay"},
                  {"TRIPLINE_REPLAY_FILE", write_file("replay.txt", script)}});
  start_source({"--pattern", "--lossless", "--fps", "0", "--frames", "30"});
  ASSERT_TRUE(source_->wait_exit(60s)) << "the source did not deliver its 30 frames";
  // Lossless: with all 30 written, tripline has taken at least the first 26.
  ASSERT_TRUE(testsupport::wait_until([&] { return boxes.poll().size() >= 3; }, 20s));
  std::this_thread::sleep_for(testsupport::scaled(200ms));  // room for a wrong fourth list

  struct Expected {
    uint64_t sequence;
    std::vector<int32_t> values;
  };
  const std::vector<Expected> expected{
      {1, {480, 540, 1440, 1080}},
      {3, {192, 324, 1344, 972, 0, 1080, 0, 1080, 0, 0, 1919, 1080}},
      {4, {1440, 972, 480, 108}},
  };
  const auto& lists = boxes.poll();
  ASSERT_EQ(lists.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lists[i].sequence, expected[i].sequence) << "list " << i;
    EXPECT_EQ(lists[i].values, expected[i].values) << "list " << i;
  }

  std::vector<std::string> decoded;
  for (const auto& line : e2e::log_lines(run_.log)) {
    const auto at = line.find("]: dec[");
    if (at != std::string::npos) {
      decoded.push_back(line.substr(at + 3));
      EXPECT_TRUE(logged_by(line, "main", decoded.back())) << line;
    }
  }
  const std::vector<std::string> expected_lines{
      "dec[0]: (480,540), (1440,1080)", "dec[0]: (192,324), (1344,972)",
      "dec[1]: (0,1080), (0,1080)", "dec[3]: (0,0), (1919,1080)", "dec[0]: (1440,972), (480,108)"};
  EXPECT_EQ(decoded, expected_lines);
}

}  // namespace
