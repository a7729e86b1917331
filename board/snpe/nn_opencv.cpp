// The detector's network run by OpenCV dnn: slower, kept for models the XNNPACK backend refuses
// and as the reference that backend is checked against.
#include <opencv2/dnn.hpp>

#include "nn_backend.h"

namespace board {

namespace {

// A model must have outputs under both of these names, or the forward call fails.
const char* const kHeatmap = "tower_0/keypoints";
const char* const kBoxSizes = "tower_0/wh";

class OpencvBackend : public NnBackend {
 public:
  // The blob is one image of three float planes, with height before width as the NCHW layout asks.
  OpencvBackend(cv::dnn::Net net, cv::Size size)
      : net_(std::move(net)),
        blob_(std::vector<int>{1, 3, size.height, size.width}, CV_32F, cv::Scalar(0)) {}

  const char* name() const override { return "opencv"; }
  NnLayout layout() const override { return NnLayout::kNchw; }
  // Points straight into blob_, so the caller fills the image here before each run.
  float* input() override { return blob_.ptr<float>(); }

  bool run(cv::Mat* heatmap, cv::Mat* wh, std::string* error) override {
    try {
      // Set again on every pass, so that the network takes up the new contents of the blob.
      net_.setInput(blob_);
      // The results come in the order of the names: the heatmap first, then the box sizes.
      net_.forward(outputs_, std::vector<cv::String>{kHeatmap, kBoxSizes});
      *heatmap = outputs_[0];
      *wh = outputs_[1];
      return true;
    } catch (const cv::Exception& e) {
      *error = e.err;
      return false;
    }
  }

 private:
  cv::dnn::Net net_;
  cv::Mat blob_;
  std::vector<cv::Mat> outputs_;
};

}  // namespace

std::unique_ptr<NnBackend> make_opencv_backend(const std::string& model, cv::Size size, int threads,
                                               std::string* error) {
  try {
    // This setting holds for OpenCV in the whole process, not just this network.
    cv::setNumThreads(threads);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(model);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return std::make_unique<OpencvBackend>(std::move(net), size);
  } catch (const cv::Exception& e) {
    *error = e.err;
    return nullptr;
  }
}

}  // namespace board
