// The read-ahead between the two emulated libraries (board/shm/read_ahead.h, nn_pipeline.h) in
// the real tripline process. The frames alternate between a photo of one person and an empty
// picture, so a list published for the wrong frame (the input of frame k+1 used for frame k, or
// the other way round) shows as boxes on an empty frame or none on the photo's: every frame must
// be run, in order, on its own pixels; and a capture taken meanwhile must be the whole frame
// that its name says, not part of another.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>

#include "board_run.h"
#include "box_watch.h"
#include "loopback.h"
#include "nn_samples.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

constexpr int kFrames = 24;

// The captures that tripline logged ("captured frame N to DIR/NAME"), by frame.
std::map<uint64_t, std::string> captures_in(const std::string& log) {
  std::map<uint64_t, std::string> found;
  std::ifstream in(log);
  const std::string mark = "captured frame ";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    size_t end = 0;
    const uint64_t frame = std::stoull(line.substr(at + mark.size()), &end);
    const size_t to = line.find(" to ", at + mark.size() + end);
    if (to != std::string::npos) found[frame] = line.substr(to + 4);
  }
  return found;
}

// Mean difference per pixel of a band of rows of two pictures.
double band_difference(const cv::Mat& a, const cv::Mat& b, int first_row, int rows) {
  const cv::Rect band(0, first_row, a.cols, rows);
  return cv::norm(a(band), b(band), cv::NORM_L1) / (double(band.area()) * a.channels());
}

TEST(NnReadAheadTest, RecordsOfEachFrameBelongToThatFrame) {
  if (!nntest::exists(nntest::model_path()))
    GTEST_SKIP() << "no model at " << nntest::model_path() << "; run scripts/prepare-model.sh";
  const cv::Mat photo = cv::imread(nntest::sample_path("person.jpg"));
  if (photo.empty())
    GTEST_SKIP() << "no " << nntest::sample_path("person.jpg") << "; run scripts/fetch-samples.sh";
  testsupport::BoardRun run("nn-ahead");
  // Odd frames (the exchange counts from 1) show the person, even ones nothing.
  const std::string frames = run.file("frames");
  std::filesystem::create_directories(frames);
  cv::Mat person, empty(1080, 1920, CV_8UC3, cv::Scalar(128, 128, 128));
  cv::resize(photo, person, cv::Size(1920, 1080));
  ASSERT_TRUE(cv::imwrite(run.file("person.png"), person));
  ASSERT_TRUE(cv::imwrite(run.file("empty.png"), empty));
  for (int k = 1; k <= kFrames; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "/%04d.png", k);
    std::filesystem::create_symlink(run.file(k % 2 ? "person.png" : "empty.png"), frames + name);
  }

  testsupport::BoxWatch boxes(run.boxes);
  Process tripline({"tripline"},
                   run.env({{"TRIPLINE_DETECTOR", "nn"},
                            {"TRIPLINE_NN_MODEL", nntest::model_path()},
                            {"TRIPLINE_NN_THREADS", "2"}}),
                   run.log);
  Process source({"tripline-source", "--video", frames + "/%04d.png", "--lossless", "--fps", "0",
                  "--quiet", "--shm", run.shm},
                 {}, run.file("source.log"));
  // Captures while the frames flow, from the control server's thread, and one after them.
  std::atomic<bool> flowing{true};
  std::thread capturing([&] {
    while (flowing.load()) {
      testsupport::send_command("capture");
      std::this_thread::sleep_for(20ms);
    }
  });
  const bool published = testsupport::wait_until(
      [&] { return !boxes.poll().empty() && boxes.poll().back().sequence >= kFrames - 1; }, 120s);
  flowing.store(false);
  capturing.join();
  ASSERT_TRUE(published) << "tripline did not publish the boxes of frame " << kFrames - 1 << "\n"
                         << testsupport::read_file(run.log);
  ASSERT_TRUE(testsupport::send_command("capture").closed_by_server);

  std::map<uint64_t, std::vector<int32_t>> lists;
  for (const auto& list : boxes.poll()) lists[list.sequence] = list.values;
  EXPECT_EQ(testsupport::count_lines_with(run.log, "pre-processing each frame read ahead"), 1)
      << "the read-ahead did not run";
  const std::vector<int32_t>& first = lists[1];
  ASSERT_EQ(first.size(), 4u) << "one box on the photo";
  for (uint64_t k = 1; k < kFrames; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    if (k % 2 == 0) {
      EXPECT_EQ(lists.count(k), 0u) << "boxes on an empty frame";
      continue;
    }
    ASSERT_EQ(lists.count(k), 1u) << "no boxes on the photo";
    // The same pixels through the same network: the same box, to the pixel.
    EXPECT_EQ(lists[k], first);
  }

  // Each capture is its frame in every band of rows: nearer the picture that frame shows than the
  // other one (what the exchange's colour format keeps of it).
  std::map<uint64_t, std::string> captured;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return (captured = captures_in(run.log)).size() > 0 &&
               captured.rbegin()->first >= kFrames - 1;
      },
      30s))
      << testsupport::read_file(run.log);
  for (const auto& [frame, path] : captured) {
    SCOPED_TRACE("capture of frame " + std::to_string(frame) + ": " + path);
    const cv::Mat picture = cv::imread(path);
    ASSERT_EQ(picture.size(), person.size());
    const cv::Mat& shown = frame % 2 ? person : empty;
    const cv::Mat& other = frame % 2 ? empty : person;
    for (int band = 0; band < 8; ++band) {
      const int rows = picture.rows / 8, first_row = band * rows;
      EXPECT_LT(band_difference(picture, shown, first_row, rows),
                band_difference(picture, other, first_row, rows) / 2)
          << "rows from " << first_row;
    }
  }
  std::printf("%zu captures checked\n", captured.size());
}

}  // namespace
