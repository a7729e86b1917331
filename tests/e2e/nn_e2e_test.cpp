// The neural-network detector inside the real process sees exactly what it sees when called
// directly: same frames from the same source, same model, same boxes after decoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "box_watch.h"
#include "e2e_support.h"
#include "exchange_consumer.h"
#include "frame_format.h"
#include "pipeline.h"
#include "platform.h"
#include "process.h"
#include "settings.h"

using namespace std::chrono_literals;
using testsupport::Process;

namespace {

constexpr int kFrames = 12;

// Both runs use these arguments, differing only in the exchange name, so a sequence number means
// the same video frame in each.
std::vector<std::string> source_args(const std::string& video, const std::string& shm) {
  return {"tripline-source",
          "--video",
          video,
          "--frames",
          std::to_string(kFrames),
          "--lossless",
          "--fps",
          "0",
          "--quiet",
          "--shm",
          shm};
}

// The boxes that the decoding step makes of records, flat, as ret_write gets them.
std::vector<int32_t> decoded(const std::vector<std::vector<float>>& records) {
  std::vector<int32_t> boxes;
  for (const auto& r : records) {
    // Elements 3 to 6 are read below, so a short record is skipped whole and adds no values.
    if (r.size() < kRecordMinSize) continue;
    // Two corners, x scaled by the width and y by the height: in a 1920 x 1080 picture 0.25, 0.5,
    // 0.75, 1.0 become 480, 540, 1440, 1080.
    boxes.insert(boxes.end(),
                 {decode_position(r[3], kPictureWidth), decode_position(r[4], kPictureHeight),
                  decode_position(r[5], kPictureWidth), decode_position(r[6], kPictureHeight)});
  }
  return boxes;
}

TEST(TriplineNnE2E, PublishedBoxesMatchTheDetectorCalledDirectlyOnTheSameFrames) {
  const std::string model = board::cache_dir() + "/model/centernet.onnx";
  const std::string video = board::cache_dir() + "/samples/vtest.avi";
  if (!std::filesystem::exists(model))
    GTEST_SKIP() << "no model at " << model << " (scripts/prepare-model.sh makes it)";
  if (!std::filesystem::exists(video))
    GTEST_SKIP() << "no video at " << video << " (scripts/fetch-samples.sh fetches it)";
  const testsupport::Env nn{
      {"TRIPLINE_DETECTOR", "nn"}, {"TRIPLINE_NN_MODEL", model}, {"TRIPLINE_NN_THREADS", "2"}};

  // Directly: the same source into an exchange of our own, read here, detected here.
  e2e::BoardRun direct;
  // The detector called here runs in the test process, so the settings that tripline gets through
  // run.env(nn) must be in this environment before snpe_init().
  for (const auto& [key, value] : nn) ::setenv(key.c_str(), value.c_str(), 1);
  snpe_init();
  std::map<uint64_t, std::vector<int32_t>> expected;
  {
    Process source(source_args(video, direct.shm), {}, direct.file("source.log"));
    protocol::ExchangeConsumer consumer(direct.shm);
    std::vector<uint8_t> frame(protocol::kFrameBytes);
    // One deadline for all the frames together, not for each.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(60s);
    const auto late = [&] { return std::chrono::steady_clock::now() > deadline; };
    for (int i = 0; i < kFrames; ++i) {
      const uint64_t sequence = consumer.read(frame.data(), nullptr, nullptr, late);
      ASSERT_NE(sequence, 0u) << "frame " << i + 1 << " did not arrive";
      // The frame is already in our own buffer, so the slot can go back to the lossless producer
      // before the slow detection. The Mat below only wraps that buffer, which the next read
      // overwrites.
      consumer.release();
      const auto boxes = decoded(
          snpe_run(cv::Mat(protocol::kFrameRows, protocol::kFrameWidth, CV_8UC1, frame.data())));
      // Frames without boxes are left out because tripline publishes no list for them.
      if (!boxes.empty()) expected[sequence] = boxes;
    }
  }
  ASSERT_FALSE(expected.empty()) << "the detector found nobody in the first " << kFrames
                                 << " frames";

  // Through tripline: its published lists, by frame sequence.
  e2e::BoardRun run;
  // Set up before tripline starts, so that its first lists are seen too.
  testsupport::BoxWatch collector(run.boxes);
  Process tripline({"tripline"}, run.env(nn), run.log);
  Process source(source_args(video, run.shm), {}, run.file("source.log"));
  // Waits for the last frame that has boxes, not for the last frame: if frame 12 had none, no list
  // would ever carry its number. The non-empty check above is what makes rbegin() valid.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto& lists = collector.poll();
        return !lists.empty() && lists.back().sequence >= expected.rbegin()->first;
      },
      120s))
      << "tripline did not publish the boxes of frame " << expected.rbegin()->first;
  std::map<uint64_t, std::vector<int32_t>> published;
  for (const auto& list : collector.poll()) published[list.sequence] = list.values;

  // Equal sizes, with every expected sequence found below, also rule out a list for a frame where
  // the direct call saw nothing.
  ASSERT_EQ(published.size(), expected.size());
  for (const auto& [sequence, boxes] : expected) {
    SCOPED_TRACE("frame " + std::to_string(sequence));
    // Checked before the lookup, since operator[] would quietly insert an empty list for a missing
    // frame.
    ASSERT_EQ(published.count(sequence), 1u);
    const auto& got = published[sequence];
    ASSERT_EQ(got.size(), boxes.size());
    // The same bytes through the same network: at most a rounding apart.
    for (std::size_t i = 0; i < boxes.size(); ++i)
      EXPECT_NEAR(got[i], boxes[i], 1) << "value " << i;
  }
}

}  // namespace
