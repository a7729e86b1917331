// The detector's network run by XNNPACK's operators (and oneDNN's convolutions where it has
// kernels for the processor), built from the ONNX graph read with the ONNX project's protobuf
// classes. The plan (nn_plan.cpp) sizes and places every activation, the operator table
// (nn_ops.cpp) turns each node into steps, the network (nn_network.cpp) runs them; this file
// is the backend around them: the model file, and the outputs as the decoder reads them.
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <fstream>

#include "nn_backend.h"
#include "nn_network.h"
#include "nn_plan.h"

namespace board {

namespace {

using nn::Failure;
using nn::Value;

class XnnpackBackend : public NnBackend {
 public:
  XnnpackBackend(const onnx::GraphProto& graph, cv::Size size, int threads,
                 std::vector<int> heatmap_classes, bool onednn)
      : network_(threads, onednn), plan_(graph, size, std::move(heatmap_classes)) {
    network_.build(graph, plan_);
  }

  const char* name() const override {
    return network_.uses_onednn() ? "xnnpack+onednn" : "xnnpack";
  }
  NnLayout layout() const override { return NnLayout::kNhwc; }
  float* input() override { return plan_.at(plan_.value(plan_.input_name())); }

  bool run(cv::Mat* heatmap, cv::Mat* wh, std::string* error) override {
    if (!network_.run(error)) return false;
    if (plan_.pruned_conv() >= 0)
      scatter_heatmap(plan_.value(plan_.outputs()[0]));
    else
      to_nchw(plan_.value(plan_.outputs()[0]), &heatmap_);
    to_nchw(plan_.value(plan_.outputs()[1]), &wh_);
    *heatmap = heatmap_;
    *wh = wh_;
    return true;
  }

  std::string profile(int passes) override { return network_.profile(passes); }

 private:
  // The computed classes into their channels of the [1, C, H, W] heatmap; the others stay 0.
  void scatter_heatmap(const Value& v) {
    const auto& classes = plan_.heat_classes();
    if (heatmap_.empty())
      heatmap_ =
          cv::Mat(std::vector<int>{1, plan_.heat_channels(), v.h, v.w}, CV_32F, cv::Scalar(0));
    const float* src = plan_.at(v);
    float* dst = heatmap_.ptr<float>();
    const size_t pixels = v.pixels();
    for (size_t j = 0; j < classes.size(); ++j) {
      float* plane = dst + size_t(classes[j]) * pixels;
      for (size_t p = 0; p < pixels; ++p) plane[p] = src[p * v.stride + j];
    }
  }

  // NHWC to the [1, C, H, W] blob the decoder reads: a blocked transpose of pixels x channels.
  void to_nchw(const Value& v, cv::Mat* blob) const {
    blob->create(std::vector<int>{1, v.c, v.h, v.w}, CV_32F);
    const cv::Mat nhwc(int(v.pixels()), v.c, CV_32F, plan_.at(v), v.stride * sizeof(float));
    cv::Mat nchw(v.c, int(v.pixels()), CV_32F, blob->ptr<float>());
    cv::transpose(nhwc, nchw);
  }

  nn::Network network_;
  nn::Plan plan_;
  cv::Mat heatmap_, wh_;
};

}  // namespace

std::unique_ptr<NnBackend> make_xnnpack_backend(const std::string& model, cv::Size size,
                                                int threads, std::string* error,
                                                const std::vector<int>& heatmap_classes,
                                                bool onednn) {
  std::ifstream file(model, std::ios::binary);
  if (!file) {
    *error = "cannot open " + model;
    return nullptr;
  }
  onnx::ModelProto proto;
  if (!proto.ParseFromIstream(&file)) {
    *error = model + " is not an ONNX model";
    return nullptr;
  }
  try {
    return std::make_unique<XnnpackBackend>(proto.graph(), size, std::max(1, threads),
                                            heatmap_classes, onednn);
  } catch (const Failure& e) {
    *error = e.what();
    return nullptr;
  }
}

}  // namespace board
