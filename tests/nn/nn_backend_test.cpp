// The XNNPACK backend against OpenCV dnn, the fused pre-processing against OpenCV's own
// conversion, and the fall-back to OpenCV dnn for a model XNNPACK cannot run. Needs the model of
// scripts/prepare-model.sh and the samples of scripts/fetch-samples.sh; skips without them.
#include "nn_backend.h"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "detector.h"
#include "frame_format.h"
#include "nn_preprocess.h"
#include "nn_samples.h"
#include "settings.h"
#include "thread_count.h"

namespace {

using nntest::exists;
using nntest::frame_of;
using nntest::model_path;
using nntest::sample_path;
using testsupport::settled_thread_count;

#define REQUIRE_MODEL()      \
  if (!exists(model_path())) \
  GTEST_SKIP() << "no model at " << model_path() << "; run scripts/prepare-model.sh"

const cv::Size kSizes[] = {cv::Size(352, 192), cv::Size(512, 512)};

std::string exact_model_path() {
  const std::string m = model_path();
  return m.substr(0, m.rfind('/') + 1) + "centernet-exact.onnx";
}

// The outputs of a backend on one random input, the same for every backend of the test.
void run_on_random_input(board::NnBackend& backend, cv::Size size, cv::Mat* heat, cv::Mat* wh) {
  cv::Mat input(1, size.area() * 3, CV_32F);
  cv::randu(input, 0, 255);
  std::copy_n(input.ptr<float>(), input.total(), backend.input());
  std::string error;
  ASSERT_TRUE(backend.run(heat, wh, &error)) << error;
}

// Largest difference between two blobs of one shape, as a fraction of the reference's range.
double relative_difference(const cv::Mat& reference, const cv::Mat& other) {
  EXPECT_EQ(reference.dims, 4);
  EXPECT_EQ(other.dims, 4);
  for (int d = 0; d < 4; ++d) EXPECT_EQ(reference.size[d], other.size[d]) << "dimension " << d;
  double low, high;
  cv::minMaxIdx(reference, &low, &high);
  return cv::norm(reference, other, cv::NORM_INF) / (high - low);
}

// A wrong weight layout, padding side, stride, fused activation, concatenation order or resize
// mode changes the outputs far beyond rounding: the backends, fed the same picture, agree to
// within 1e-4 of each output's range (6e-5 at most is reached). XNNPACK alone is what runs where
// oneDNN has no kernels for the processor (AArch64 without SVE).
// The exact model (hard-swish as HardSigmoid and Mul, prepare-model.sh keeps it beside the
// default one) leaves most element-wise steps unfolded: they run as steps of their own.
TEST(NnBackendTest, XnnpackGivesTheOutputsOfOpencvDnn) {
  REQUIRE_MODEL();
  const cv::Mat photo = cv::imread(sample_path("person.jpg"));
  if (photo.empty())
    GTEST_SKIP() << "no " << sample_path("person.jpg") << "; run scripts/fetch-samples.sh";
  const cv::Mat frame = frame_of(photo);
  std::vector<std::string> models = {model_path()};
  const std::string exact = exact_model_path();
  if (exists(exact)) models.push_back(exact);
  for (const std::string& model : models)
    for (const cv::Size size : kSizes) {
      for (const bool onednn : {true, false}) {
        SCOPED_TRACE(model + " " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                     (onednn ? " with oneDNN" : " XNNPACK alone"));
        std::string error;
        auto reference = board::make_opencv_backend(model, size, 2, &error);
        ASSERT_TRUE(reference) << error;
        auto fast = board::make_xnnpack_backend(model, size, 2, &error, {}, onednn);
        ASSERT_TRUE(fast) << error;
        board::NnPreprocess preprocess(cv::Size(protocol::kFrameWidth, protocol::kFrameHeight),
                                       size);
        preprocess.run(frame.ptr(), reference->layout(), reference->input());
        preprocess.run(frame.ptr(), fast->layout(), fast->input());
        cv::Mat heat_a, wh_a, heat_b, wh_b;
        ASSERT_TRUE(reference->run(&heat_a, &wh_a, &error)) << error;
        ASSERT_TRUE(fast->run(&heat_b, &wh_b, &error)) << error;
        const double heat = relative_difference(heat_a, heat_b),
                     wh = relative_difference(wh_a, wh_b);
        std::printf("%dx%d, %s: heatmap differs by %.2e, box sizes by %.2e of their range\n",
                    size.width, size.height, fast->name(), heat, wh);
        EXPECT_LT(heat, 1e-4);
        EXPECT_LT(wh, 1e-4);
      }
    }
}

// Computing only the heatmap channels of the classes asked for must leave them, and the box
// sizes, exactly as the full network computes them; the other channels read 0.
TEST(NnBackendTest, HeatmapOfChosenClassesOnlyKeepsTheirValues) {
  REQUIRE_MODEL();
  const cv::Size size(352, 192);
  std::string error;
  auto full = board::make_xnnpack_backend(model_path(), size, 1, &error);
  ASSERT_TRUE(full) << error;
  const std::vector<int> classes = {2, 0, 79};
  auto chosen = board::make_xnnpack_backend(model_path(), size, 1, &error, classes);
  ASSERT_TRUE(chosen) << error;
  cv::Mat input(1, size.area() * 3, CV_32F);
  cv::randu(input, 0, 255);
  std::copy_n(input.ptr<float>(), input.total(), full->input());
  std::copy_n(input.ptr<float>(), input.total(), chosen->input());
  cv::Mat heat_a, wh_a, heat_b, wh_b;
  ASSERT_TRUE(full->run(&heat_a, &wh_a, &error)) << error;
  ASSERT_TRUE(chosen->run(&heat_b, &wh_b, &error)) << error;
  ASSERT_EQ(heat_b.size[1], 80);
  EXPECT_EQ(cv::norm(wh_a, wh_b, cv::NORM_INF), 0);
  const int plane = heat_a.size[2] * heat_a.size[3];
  for (int c = 0; c < 80; ++c) {
    const cv::Mat a(1, plane, CV_32F, heat_a.ptr<float>(0, c)),
        b(1, plane, CV_32F, heat_b.ptr<float>(0, c));
    const bool kept = std::find(classes.begin(), classes.end(), c) != classes.end();
    EXPECT_EQ(cv::norm(kept ? a : cv::Mat::zeros(1, plane, CV_32F), b, cv::NORM_INF), 0)
        << "class " << c;
  }
}

float iou(const std::vector<float>& a, const std::vector<float>& b) {
  const float ix = std::max(0.f, std::min(a[5], b[5]) - std::max(a[3], b[3]));
  const float iy = std::max(0.f, std::min(a[6], b[6]) - std::max(a[4], b[4]));
  const float inter = ix * iy;
  return inter / ((a[5] - a[3]) * (a[6] - a[4]) + (b[5] - b[3]) * (b[6] - b[4]) - inter);
}

// The whole detector, on frames of people walking: each backend's detections pair off one to
// one with the other's, boxes overlapping at IoU 0.9 or more and scores within 0.01.
TEST(NnBackendTest, BothBackendsDetectTheSamePeopleOnVideoFrames) {
  REQUIRE_MODEL();
  cv::VideoCapture video(sample_path("vtest.avi"));
  if (!video.isOpened())
    GTEST_SKIP() << "no " << sample_path("vtest.avi") << "; run scripts/fetch-samples.sh";
  std::vector<cv::Mat> frames;
  cv::Mat picture;
  for (int i = 0; video.read(picture) && frames.size() < 8; ++i)
    if (i % 90 == 45) frames.push_back(frame_of(picture));
  ASSERT_EQ(frames.size(), 8u);
  for (const char* size : {"352x192", "512"}) {
    setenv("TRIPLINE_NN_SIZE", size, 1);
    setenv("TRIPLINE_NN_BACKEND", "opencv", 1);
    auto reference = board::make_nn_detector();
    setenv("TRIPLINE_NN_BACKEND", "xnnpack", 1);
    auto fast = board::make_nn_detector();
    ASSERT_TRUE(reference && fast);
    size_t people = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
      SCOPED_TRACE(std::string("size ") + size + ", frame " + std::to_string(f));
      const protocol::DetectionList a = reference->detect(frames[f]), b = fast->detect(frames[f]);
      ASSERT_EQ(a.size(), b.size());
      people += a.size();
      std::vector<bool> taken(b.size(), false);
      for (const auto& r : a) {
        size_t best = b.size();
        for (size_t j = 0; j < b.size(); ++j)
          if (!taken[j] && (best == b.size() || iou(r, b[j]) > iou(r, b[best]))) best = j;
        ASSERT_LT(best, b.size());
        taken[best] = true;
        EXPECT_GE(iou(r, b[best]), 0.9f);
        EXPECT_NEAR(r[1], b[best][1], 0.01f);
        EXPECT_EQ(r[0], b[best][0]);
      }
    }
    EXPECT_GE(people, frames.size()) << "the frames show people walking";
  }
  unsetenv("TRIPLINE_NN_SIZE");
  unsetenv("TRIPLINE_NN_BACKEND");
}

// Misplaced planes, swapped colours, a wrong layout or a chroma sample taken from the wrong
// pixel show as large differences from OpenCV's own I420-to-RGB conversion followed by an area
// shrink; averaging whole source pixels instead of fractions of them differs by a little only.
// The sizes include enlargement (2048 is wider than the frame) and odd shrink factors.
TEST(NnPreprocessTest, MatchesOpencvsConversionInBothLayouts) {
  cv::Mat bgr = cv::imread(sample_path("person.jpg"));
  if (bgr.empty()) {
    // Without the photo: smooth colour ramps, which a shifted or swapped plane still spoils.
    bgr.create(540, 960, CV_8UC3);
    for (int y = 0; y < bgr.rows; ++y)
      for (int x = 0; x < bgr.cols; ++x)
        bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(x / 4, y / 3, (x + y) / 6);
  }
  const cv::Mat frame = frame_of(bgr);
  cv::Mat rgb;
  cv::cvtColor(frame, rgb, cv::COLOR_YUV2RGB_I420);
  for (const cv::Size size : {cv::Size(352, 192), cv::Size(512, 512), cv::Size(1920, 1088),
                              cv::Size(2048, 32), cv::Size(96, 736)}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    // One axis at a time: each shrinks by area or grows by repeating the nearest pixel.
    cv::Mat across, expected;
    cv::resize(rgb, across, cv::Size(size.width, rgb.rows), 0, 0,
               size.width > rgb.cols ? cv::INTER_NEAREST : cv::INTER_AREA);
    cv::resize(across, expected, size, 0, 0,
               size.height > rgb.rows ? cv::INTER_NEAREST : cv::INTER_AREA);
    expected.convertTo(expected, CV_32FC3);
    board::NnPreprocess preprocess(cv::Size(protocol::kFrameWidth, protocol::kFrameHeight), size);
    cv::Mat nhwc(size, CV_32FC3), nchw(3 * size.height, size.width, CV_32F);
    preprocess.run(frame.ptr(), board::NnLayout::kNhwc, nhwc.ptr<float>());
    preprocess.run(frame.ptr(), board::NnLayout::kNchw, nchw.ptr<float>());
    const double mean = cv::norm(nhwc, expected, cv::NORM_L1) / double(size.area() * 3);
    EXPECT_LT(mean, 3.0) << "mean difference per value, 0..255";
    std::vector<cv::Mat> planes;
    cv::split(nhwc, planes);
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(cv::norm(planes[size_t(c)], nchw.rowRange(c * size.height, (c + 1) * size.height),
                         cv::NORM_INF),
                0)
          << "channel " << c;
  }
}

TEST(NnPreprocessTest, RefusesSizesItCannotMake) {
  const cv::Size frame(protocol::kFrameWidth, protocol::kFrameHeight);
  for (const cv::Size size : {cv::Size(31, 64), cv::Size(64, 16), cv::Size(65, 64), cv::Size(0, 0)})
    EXPECT_THROW(board::NnPreprocess(frame, size), std::invalid_argument) << size;
  EXPECT_THROW(board::NnPreprocess(cv::Size(1921, 1080), cv::Size(64, 64)), std::invalid_argument);
}

// The model with one change, written to a temporary file and removed again.
class EditedModel {
 public:
  template <typename Edit>
  explicit EditedModel(Edit edit) {
    std::ifstream in(model_path(), std::ios::binary);
    onnx::ModelProto model;
    if (!model.ParseFromIstream(&in)) return;
    edit(model.mutable_graph());
    char name[] = "/tmp/nn_edited_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    close(fd);
    path_ = name;
    std::ofstream out(path_, std::ios::binary);
    model.SerializeToOstream(&out);
  }
  ~EditedModel() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Renames the first node of the kind, keeping what it computes.
void replace_first(onnx::GraphProto* graph, const std::string& kind, const std::string& by) {
  for (auto& node : *graph->mutable_node()) {
    if (node.op_type() != kind) continue;
    node.set_op_type(by);
    return;
  }
}

// A model XNNPACK cannot run (here a LeakyRelu of slope 0, which it does not build) must still
// find the person through OpenCV dnn, and the refusal must name the node.
TEST(NnBackendTest, FallsBackToOpencvForAnUnsupportedLayer) {
  REQUIRE_MODEL();
  const cv::Mat photo = cv::imread(sample_path("person.jpg"));
  if (photo.empty())
    GTEST_SKIP() << "no " << sample_path("person.jpg") << "; run scripts/fetch-samples.sh";
  const EditedModel model([](onnx::GraphProto* g) {
    replace_first(g, "Relu", "LeakyRelu");
    for (auto& node : *g->mutable_node()) {
      if (node.op_type() != "LeakyRelu") continue;
      auto* alpha = node.add_attribute();
      alpha->set_name("alpha");
      alpha->set_type(onnx::AttributeProto::FLOAT);
      alpha->set_f(0.0f);
    }
  });
  ASSERT_FALSE(model.path().empty());
  std::string error;
  EXPECT_FALSE(board::make_xnnpack_backend(model.path(), cv::Size(352, 192), 1, &error));
  EXPECT_NE(error.find("(LeakyRelu)"), std::string::npos) << error;
  setenv("TRIPLINE_NN_MODEL", model.path().c_str(), 1);
  auto detector = board::make_nn_detector();
  unsetenv("TRIPLINE_NN_MODEL");
  ASSERT_TRUE(detector);
  EXPECT_EQ(detector->detect(frame_of(photo)).size(), 1u);
}

// A concatenation part that its producer cannot write in place (here behind an Identity) is
// copied into place instead: the outputs stay those of the unchanged model.
TEST(NnBackendTest, ConcatenationPartsCopiedIntoPlaceGiveTheSameOutputs) {
  REQUIRE_MODEL();
  const EditedModel model([](onnx::GraphProto* g) {
    for (auto& node : *g->mutable_node()) {
      if (node.op_type() != "Concat") continue;
      for (int i = 0; i < node.input_size(); ++i) {
        auto* identity = g->add_node();
        identity->set_op_type("Identity");
        identity->set_name("copy" + std::to_string(i) + node.name());
        identity->add_input(node.input(i));
        identity->add_output(node.input(i) + "/copy");
        node.set_input(i, node.input(i) + "/copy");
      }
    }
    // Nodes must come after their inputs: move every Identity just before its Concat.
    std::vector<onnx::NodeProto> ordered;
    for (const auto& node : g->node()) {
      if (node.op_type() == "Identity" && node.name().rfind("copy", 0) == 0) continue;
      if (node.op_type() == "Concat")
        for (const auto& other : g->node())
          if (other.op_type() == "Identity" && other.name().find(node.name()) == 5)
            ordered.push_back(other);
      ordered.push_back(node);
    }
    g->clear_node();
    for (auto& node : ordered) *g->add_node() = node;
  });
  ASSERT_FALSE(model.path().empty());
  std::string error;
  const cv::Size size(352, 192);
  auto plain = board::make_xnnpack_backend(model_path(), size, 1, &error);
  ASSERT_TRUE(plain) << error;
  auto copied = board::make_xnnpack_backend(model.path(), size, 1, &error);
  ASSERT_TRUE(copied) << error;
  cv::Mat input(1, size.area() * 3, CV_32F);
  cv::randu(input, 0, 255);
  std::copy_n(input.ptr<float>(), input.total(), plain->input());
  std::copy_n(input.ptr<float>(), input.total(), copied->input());
  cv::Mat heat_a, wh_a, heat_b, wh_b;
  ASSERT_TRUE(plain->run(&heat_a, &wh_a, &error)) << error;
  ASSERT_TRUE(copied->run(&heat_b, &wh_b, &error)) << error;
  EXPECT_LT(relative_difference(heat_a, heat_b), 1e-6);
  EXPECT_LT(relative_difference(wh_a, wh_b), 1e-6);
}

// One pool for the whole network: running it starts the pool's workers and nothing else, no
// OpenMP or pthreadpool threads beside them, whose spinning would take the pool's cores; they
// all end with the backend.
TEST(NnBackendTest, RunsOnItsOwnPoolAlone) {
  REQUIRE_MODEL();
  const cv::Size size(352, 192);
  // ThreadSanitizer starts a thread of its own at the first thread a program starts.
  std::thread([] {}).join();
  for (const bool onednn : {true, false}) {
    SCOPED_TRACE(onednn ? "with oneDNN" : "XNNPACK alone");
    const int before = settled_thread_count();
    {
      std::string error;
      auto backend = board::make_xnnpack_backend(model_path(), size, 3, &error, {0}, onednn);
      ASSERT_TRUE(backend) << error;
      cv::Mat heat, wh;
      for (int pass = 0; pass < 3; ++pass) run_on_random_input(*backend, size, &heat, &wh);
      EXPECT_EQ(settled_thread_count(), before + 2) << "three threads: the caller and two";
    }
    EXPECT_EQ(settled_thread_count(), before);
  }
}

// The backend, with oneDNN and without, gives OpenCV dnn's outputs of this model on a random
// frame, within rounding.
void expect_outputs_of_opencv_dnn(const std::string& path) {
  const cv::Size size(352, 192);
  std::string error;
  auto reference = board::make_opencv_backend(path, size, 2, &error);
  ASSERT_TRUE(reference) << error;
  for (const bool onednn : {true, false}) {
    SCOPED_TRACE(onednn ? "with oneDNN" : "XNNPACK alone");
    auto fast = board::make_xnnpack_backend(path, size, 2, &error, {}, onednn);
    ASSERT_TRUE(fast) << error;
    cv::Mat heat_a, wh_a, heat_b, wh_b;
    cv::Mat frame(protocol::kFrameRows, protocol::kFrameWidth, CV_8UC1);
    cv::randu(frame, 0, 255);
    board::NnPreprocess preprocess(cv::Size(protocol::kFrameWidth, protocol::kFrameHeight), size);
    preprocess.run(frame.ptr(), reference->layout(), reference->input());
    preprocess.run(frame.ptr(), fast->layout(), fast->input());
    ASSERT_TRUE(reference->run(&heat_a, &wh_a, &error)) << error;
    ASSERT_TRUE(fast->run(&heat_b, &wh_b, &error)) << error;
    EXPECT_LT(relative_difference(heat_a, heat_b), 1e-4);
    EXPECT_LT(relative_difference(wh_a, wh_b), 1e-4);
  }
}

// A residual that a node reads again after the convolution must not be summed in place into its
// storage: here the block's output is added to the residual once more, after the convolution.
TEST(NnBackendTest, AResidualReadAgainLaterIsNotSummedInPlace) {
  REQUIRE_MODEL();
  std::string added;
  const EditedModel model([&](onnx::GraphProto* g) {
    for (int k = 0; k < g->node_size(); ++k) {
      onnx::NodeProto* add = g->mutable_node(k);
      if (add->op_type() != "Add" || add->input(1).find("add__") == std::string::npos) continue;
      // Add(conv, residual) -> out becomes Add(conv, residual) -> out0; Add(out0, residual) -> out
      const std::string out = add->output(0), residual = add->input(1);
      add->set_output(0, out + "/first");
      onnx::NodeProto again;
      again.set_op_type("Add");
      again.set_name(add->name() + "/again");
      again.add_input(out + "/first");
      again.add_input(residual);
      again.add_output(out);
      std::vector<onnx::NodeProto> nodes(g->node().begin(), g->node().end());
      nodes.insert(nodes.begin() + k + 1, again);
      g->clear_node();
      for (auto& n : nodes) *g->add_node() = n;
      added = again.name();
      return;
    }
  });
  ASSERT_FALSE(model.path().empty());
  ASSERT_FALSE(added.empty()) << "no residual Add of two blocks in the model";
  expect_outputs_of_opencv_dnn(model.path());
}

// The head's squeeze-and-excite product, read by two depthwise convolutions without bias,
// scales their outputs as they are written (no step of its own); where one of them has a bias,
// the product stays a step, since scaling its output would scale the bias too.
TEST(NnBackendTest, ASqueezeExciteProductScalesTheOutputsOfDepthwiseConvolutionsWithoutBias) {
  REQUIRE_MODEL();
  const cv::Size size(352, 192);
  std::string error;
  auto plain = board::make_xnnpack_backend(model_path(), size, 2, &error);
  ASSERT_TRUE(plain) << error;
  EXPECT_EQ(plain->profile(1).find("\n  Mul "), std::string::npos) << plain->profile(1);
  std::string biased;
  const EditedModel model([&](onnx::GraphProto* g) {
    for (auto& node : *g->mutable_node()) {
      if (node.op_type() != "Conv" || node.input_size() != 2 ||
          node.input(0).find("CenternetHead/mul") == std::string::npos)
        continue;
      onnx::TensorProto* bias = g->add_initializer();
      bias->set_name(node.name() + "/bias");
      bias->set_data_type(onnx::TensorProto::FLOAT);
      bias->add_dims(128);
      for (int c = 0; c < 128; ++c) bias->add_float_data(0.05f * float(c % 7) - 0.1f);
      node.add_input(bias->name());
      biased = node.name();
      return;
    }
  });
  ASSERT_FALSE(model.path().empty());
  ASSERT_FALSE(biased.empty()) << "no depthwise convolution reads the head's product";
  auto edited = board::make_xnnpack_backend(model.path(), size, 2, &error);
  ASSERT_TRUE(edited) << error;
  EXPECT_NE(edited->profile(1).find("\n  Mul "), std::string::npos) << edited->profile(1);
  expect_outputs_of_opencv_dnn(model_path());
  expect_outputs_of_opencv_dnn(model.path());
}

}  // namespace

// An expansion and its depthwise convolution computed band by band, the rows kept from one band
// to the next, give what the two give apart, for tile counts that cut the bands differently and
// at both sizes (where the expansion is big enough to be computed so).
TEST(NnBackendTest, ExpansionsByBandsGiveWhatTheyGiveApart) {
  REQUIRE_MODEL();
  for (const cv::Size size : kSizes) {
    for (const int threads : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + ", " +
                   std::to_string(threads) + " threads");
      std::string error;
      setenv("TRIPLINE_NN_FUSE", "0", 1);
      auto apart = board::make_xnnpack_backend(model_path(), size, threads, &error);
      unsetenv("TRIPLINE_NN_FUSE");
      ASSERT_TRUE(apart) << error;
      auto bands = board::make_xnnpack_backend(model_path(), size, threads, &error);
      ASSERT_TRUE(bands) << error;
      if (threads == 2) {
        EXPECT_NE(bands->profile(1).find("by bands"), std::string::npos) << bands->profile(1);
      }
      cv::Mat heat_a, wh_a, heat_b, wh_b;
      cv::theRNG().state = 7;
      run_on_random_input(*apart, size, &heat_a, &wh_a);
      cv::theRNG().state = 7;
      run_on_random_input(*bands, size, &heat_b, &wh_b);
      EXPECT_LT(relative_difference(heat_a, heat_b), 1e-5);
      EXPECT_LT(relative_difference(wh_a, wh_b), 1e-5);
    }
  }
}
