// The NN detector through the board's own factory, as snpe_init builds it. Needs the model of
// scripts/prepare-model.sh and the photos of scripts/fetch-samples.sh (found in the cache, or
// through TRIPLINE_NN_MODEL and TRIPLINE_SAMPLES); skips without them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detector.h"
#include "frame_format.h"
#include "nn_samples.h"
#include "platform.h"
#include "settings.h"

namespace {

using nntest::exists;
using nntest::frame_of;
using nntest::model_path;
using nntest::sample_path;

// Settings of one test, removed again at its end.
class NnEnv : public ::testing::Test {
 protected:
  void set(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
    names_.push_back(name);
  }
  void TearDown() override {
    for (const char* n : names_) unsetenv(n);
  }

 private:
  std::vector<const char*> names_;
};

using NnDetectorTest = NnEnv;

float iou(const std::vector<float>& r, float x1, float y1, float x2, float y2) {
  const float ix = std::max(0.f, std::min(r[5], x2) - std::max(r[3], x1));
  const float iy = std::max(0.f, std::min(r[6], y2) - std::max(r[4], y1));
  const float inter = ix * iy;
  return inter / ((r[5] - r[3]) * (r[6] - r[4]) + (x2 - x1) * (y2 - y1) - inter);
}

// A detector that misreads the frame (wrong planes, colours, input size or box decoding) misses
// the person in person.jpg or puts the box elsewhere; the box was measured by hand on the 640x424
// photo. Every size runs, since a model that only works at the size it was converted at fails here.
TEST_F(NnDetectorTest, FindsThePersonWhereSheStands) {
  if (!exists(model_path()))
    GTEST_SKIP() << "no model at " << model_path() << "; run scripts/prepare-model.sh";
  const cv::Mat photo = cv::imread(sample_path("person.jpg"));
  if (photo.empty())
    GTEST_SKIP() << "no " << sample_path("person.jpg") << "; run scripts/fetch-samples.sh";
  set("TRIPLINE_NN_MODEL", model_path());
  for (const char* size : {"320", "416", "512", "352x192", "416x224"}) {
    SCOPED_TRACE(std::string("input size ") + size);
    set("TRIPLINE_NN_SIZE", size);
    auto detector = board::make_nn_detector();
    ASSERT_TRUE(detector);
    const protocol::DetectionList records = detector->detect(frame_of(photo));
    for (const auto& r : records) {
      std::printf("class %g score %.3f box %.1f %.1f %.1f %.1f (photo pixels)\n", r[0], r[1],
                  r[3] * 640, r[4] * 424, r[5] * 640, r[6] * 424);
    }
    ASSERT_EQ(records.size(), 1u) << "person.jpg shows one person";
    const auto& r = records[0];
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0], 0.f);
    EXPECT_GT(r[1], 0.5f);
    EXPECT_EQ(r[2], 0.f);
    EXPECT_GT(iou(r, 190 / 640.f, 95 / 424.f, 275 / 640.f, 380 / 424.f), 0.7f);
  }
}

// A missing, truncated or foreign model file must cost the board its detections, not the process:
// snpe_init logs and snpe_run then returns no records.
TEST_F(NnDetectorTest, UnusableModelGivesNoDetectionsAndNoCrash) {
  char dir_template[] = "/tmp/nn_model_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string garbage = dir + "/garbage.onnx", truncated = dir + "/truncated.onnx";
  std::ofstream(garbage) << "this is not a model";
  if (exists(model_path())) {
    std::ifstream in(model_path(), std::ios::binary);
    std::string head(200000, '\0');
    in.read(&head[0], std::streamsize(head.size()));
    std::ofstream(truncated, std::ios::binary).write(head.data(), in.gcount());
  }
  set("TRIPLINE_DETECTOR", "nn");
  const cv::Mat frame(protocol::kFrameRows, protocol::kFrameWidth, CV_8UC1, cv::Scalar(128));
  for (const std::string& path : {dir + "/missing.onnx", garbage, truncated}) {
    if (!exists(path) && path == truncated) continue;
    SCOPED_TRACE(path);
    set("TRIPLINE_NN_MODEL", path);
    EXPECT_FALSE(board::make_nn_detector());
    snpe_init();
    EXPECT_TRUE(snpe_run(frame).empty());
  }
  std::remove(garbage.c_str());
  std::remove(truncated.c_str());
  rmdir(dir.c_str());
}

// A frame of the wrong size must not reach the network (cvtColor would read past it).
TEST_F(NnDetectorTest, RejectsAFrameOfTheWrongSize) {
  if (!exists(model_path()))
    GTEST_SKIP() << "no model at " << model_path() << "; run scripts/prepare-model.sh";
  set("TRIPLINE_NN_MODEL", model_path());
  set("TRIPLINE_NN_SIZE", "320");
  auto detector = board::make_nn_detector();
  ASSERT_TRUE(detector);
  EXPECT_TRUE(detector->detect(cv::Mat(1080, 1920, CV_8UC1, cv::Scalar(0))).empty());
}

}  // namespace
