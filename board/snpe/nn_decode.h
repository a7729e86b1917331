// Decoding of the CenterNet outputs into boxes: plain functions over the output blobs, free of I/O.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace board {

struct CenterNetParams {
  float threshold = 0.3f;    // a peak's least heatmap score
  int max_peaks = 100;       // best peaks kept before suppression
  float nms_iou = 0.4f;      // boxes overlapping more than this with a better one are dropped
  std::vector<int> classes;  // class ids to keep; empty keeps all
};

struct NnDetection {
  int class_id;
  float score;
  float x1, y1, x2, y2;  // fractions of the network input, within [0, 1]
};

// heatmap: [1, classes, H, W] sigmoid scores; wh: [1, 4, H, W] distances from the peak to the
// left, top, right and bottom edges in input pixels, for an input of input_width x input_height.
// Peaks are the maxima of their 3x3 neighbourhood; the best max_peaks of the kept classes become
// boxes, and class-agnostic suppression leaves them best first.
std::vector<NnDetection> decode_centernet(const cv::Mat& heatmap, const cv::Mat& wh,
                                          int input_width, int input_height,
                                          const CenterNetParams& params);

// The 80 COCO class names in the model's order (id 0 is person).
const std::vector<std::string>& coco_class_names();

// "person,car" or "0,2" or a mix, spaces allowed; false (with *error saying which item) when an
// item is neither a class id 0..79 nor a class name.
bool parse_class_list(const std::string& text, std::vector<int>& ids, std::string* error);

// The network's input size: "N" for N x N, or "WxH"; each side a multiple of 32 from 32 to 2048
// (the network's stride). False, leaving *size alone, for anything else.
bool parse_input_size(const std::string& text, cv::Size* size);

}  // namespace board
