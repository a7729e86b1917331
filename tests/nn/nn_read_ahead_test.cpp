// The read-ahead between the two emulated libraries (board/shm/read_ahead.h, nn_pipeline.h) in
// the real tripline process. The frames alternate between a photo of one person and an empty
// picture, so a list published for the wrong frame (the input of frame k+1 used for frame k, or
// the other way round) shows as boxes on an empty frame or none on the photo's: every frame must
// be run, in order, on its own pixels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "board_run.h"
#include "box_watch.h"
#include "nn_samples.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

constexpr int kFrames = 24;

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
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return !boxes.poll().empty() && boxes.poll().back().sequence >= kFrames - 1; }, 120s))
      << "tripline did not publish the boxes of frame " << kFrames - 1 << "\n"
      << testsupport::read_file(run.log);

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
}

}  // namespace
