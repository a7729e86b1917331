/*
 * Turns a detection network's two output blobs into scored boxes, and reads the text settings that
 * pick the classes and the input size. Decoding narrows step by step: threshold and neighbourhood
 * test, highest scores, boxes read from the size blob, suppression. A class id is both a heatmap
 * channel and a position in the name table, which ties the class parser to the decoder. The
 * parsers write their result only on success, so a caller's default survives bad text.
 */
#include "nn_decode.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

namespace board {

namespace {

// A candidate in heatmap cells, not input pixels. Its box is looked up only if it survives the
// score cut.
struct Peak {
  float score;
  int class_id, y, x;
};

// Element [0, channel, y, x] of a [1, C, H, W] blob.
float side(const cv::Mat& blob, int channel, int y, int x) {
  // The index runs over the whole plane from its first element, so the rows must be packed without
  // gaps.
  return blob.ptr<float>(0, channel)[size_t(y) * blob.size[3] + x];
}

// With this argument order a NaN comes out as 0, since the comparison inside max is false for it.
float clamp01(float v) { return std::min(1.0f, std::max(0.0f, v)); }

// Strips the ends only: inner spaces must stay for names such as "traffic light".
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

std::vector<NnDetection> decode_centernet(const cv::Mat& heatmap, const cv::Mat& wh,
                                          int input_width, int input_height,
                                          const CenterNetParams& params) {
  // A peak's y and x index both blobs, so their grids must match. A mismatch gives an empty list,
  // which looks the same as a picture without objects.
  if (heatmap.dims != 4 || wh.dims != 4 || heatmap.type() != CV_32F || wh.type() != CV_32F ||
      wh.size[1] != 4 || heatmap.size[2] != wh.size[2] || heatmap.size[3] != wh.size[3]) {
    return {};
  }
  const int classes = heatmap.size[1], rows = heatmap.size[2], cols = heatmap.size[3];
  std::vector<int> kept = params.classes;
  if (kept.empty()) {
    for (int c = 0; c < classes; ++c) kept.push_back(c);
  }
  std::vector<Peak> peaks;
  const cv::Mat kernel = cv::Mat::ones(3, 3, CV_8U);
  cv::Mat dilated;
  for (int c : kept) {
    // An id the model has no channel for is skipped, so it never reaches the pointer arithmetic
    // below.
    if (c < 0 || c >= classes) continue;
    // A header over the blob's own memory, without a copy; the const_cast holds because the plane
    // is only read.
    const cv::Mat plane(rows, cols, CV_32F, const_cast<float*>(heatmap.ptr<float>(0, c)));
    // Border pixels compare with their inside neighbours only.
    cv::dilate(plane, dilated, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(-1));
    for (int y = 0; y < rows; ++y) {
      const float* v = plane.ptr<float>(y);
      const float* m = dilated.ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        // The dilated value includes the cell itself, so the second test means "equal to the local
        // maximum". Equal neighbours all pass, and suppression has to thin them out.
        if (v[x] >= params.threshold && v[x] >= m[x]) peaks.push_back({v[x], c, y, x});
      }
    }
  }
  // A negative max_peaks counts as 0. Only the leading part is sorted, as the rest is dropped.
  const size_t best = std::min<size_t>(peaks.size(), size_t(std::max(0, params.max_peaks)));
  std::partial_sort(peaks.begin(), peaks.begin() + best, peaks.end(),
                    [](const Peak& a, const Peak& b) { return a.score > b.score; });
  peaks.resize(best);

  // Input pixels per heatmap cell: 352 over 88 columns gives 4, so a peak at x = 10 has cx = 40.
  // With a left distance of 12, x1 becomes 28 / 352, about 0.08.
  const float stride_x = float(input_width) / cols, stride_y = float(input_height) / rows;
  std::vector<cv::Rect2d> rects;
  std::vector<float> scores;
  std::vector<NnDetection> boxes;
  for (const Peak& p : peaks) {
    const float cx = stride_x * p.x, cy = stride_y * p.y;
    NnDetection d{p.class_id,
                  p.score,
                  clamp01((cx - side(wh, 0, p.y, p.x)) / input_width),
                  clamp01((cy - side(wh, 1, p.y, p.x)) / input_height),
                  clamp01((cx + side(wh, 2, p.y, p.x)) / input_width),
                  clamp01((cy + side(wh, 3, p.y, p.x)) / input_height)};
    boxes.push_back(d);
    // Doubles are needed, as fractions would truncate to 0 in an integer rectangle. Scaling each
    // axis leaves the overlap ratio as it is in pixels. The three vectors are filled in step, so
    // an index from suppression also finds its box.
    rects.emplace_back(d.x1, d.y1, d.x2 - d.x1, d.y2 - d.y1);
    scores.push_back(d.score);
  }
  std::vector<int> keep;
  // Every peak already passed the threshold; NMSBoxes keeps only scores above its own.
  cv::dnn::NMSBoxes(rects, scores, 0.0f, params.nms_iou, keep);
  std::vector<NnDetection> result;
  for (int i : keep) result.push_back(boxes[i]);
  return result;
}

// The order is the contract: a name's position is its class id. Built on the first call and shared
// by reference afterwards.
const std::vector<std::string>& coco_class_names() {
  static const std::vector<std::string> names = {"person",        "bicycle",      "car",
                                                 "motorcycle",    "airplane",     "bus",
                                                 "train",         "truck",        "boat",
                                                 "traffic light", "fire hydrant", "stop sign",
                                                 "parking meter", "bench",        "bird",
                                                 "cat",           "dog",          "horse",
                                                 "sheep",         "cow",          "elephant",
                                                 "bear",          "zebra",        "giraffe",
                                                 "backpack",      "umbrella",     "handbag",
                                                 "tie",           "suitcase",     "frisbee",
                                                 "skis",          "snowboard",    "sports ball",
                                                 "kite",          "baseball bat", "baseball glove",
                                                 "skateboard",    "surfboard",    "tennis racket",
                                                 "bottle",        "wine glass",   "cup",
                                                 "fork",          "knife",        "spoon",
                                                 "bowl",          "banana",       "apple",
                                                 "sandwich",      "orange",       "broccoli",
                                                 "carrot",        "hot dog",      "pizza",
                                                 "donut",         "cake",         "chair",
                                                 "couch",         "potted plant", "bed",
                                                 "dining table",  "toilet",       "tv",
                                                 "laptop",        "mouse",        "remote",
                                                 "keyboard",      "cell phone",   "microwave",
                                                 "oven",          "toaster",      "sink",
                                                 "refrigerator",  "book",         "clock",
                                                 "vase",          "scissors",     "teddy bear",
                                                 "hair drier",    "toothbrush"};
  return names;
}

bool parse_class_list(const std::string& text, std::vector<int>& ids, std::string* error) {
  std::vector<int> result;
  const auto& names = coco_class_names();
  size_t start = 0;
  // The bound includes text.size(), where substr still gives an empty string, so "person," ends in
  // an empty item that is skipped. After the last item start is size + 1 and the loop stops.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    char* end = nullptr;
    const long id = std::strtol(item.c_str(), &end, 10);
    int found = -1;
    // A number must start with a digit and fill the item; "-1" and "2x" are looked up as names and
    // fail. A number too long for strtol saturates and fails the range test.
    if (std::isdigit(static_cast<unsigned char>(item[0])) && *end == '\0') {
      if (id >= 0 && id < long(names.size())) found = int(id);
    } else {
      const auto it = std::find(names.begin(), names.end(), item);
      if (it != names.end()) found = int(it - names.begin());
    }
    if (found < 0) {
      if (error) *error = "'" + item + "' is neither a COCO class id 0..79 nor a COCO class name";
      return false;
    }
    // Repeats such as "0,person" are kept once, in order of first mention, so the decoder does not
    // scan a channel twice.
    if (std::find(result.begin(), result.end(), found) == result.end()) result.push_back(found);
  }
  if (result.empty()) {
    if (error) *error = "no class is named";
    return false;
  }
  ids = result;
  return true;
}

bool parse_input_size(const std::string& text, cv::Size* size) {
  int width = 0, height = 0;
  char x = 0, extra = 0;
  // The field count tells the forms apart: "320" gives 1, "352x192" gives 3, and trailing text
  // fills the fourth. Five digits at most keep the numbers within int; "123456" leaves its 6 as
  // the separator and is refused.
  const int fields = std::sscanf(text.c_str(), "%5d%c%5d%c", &width, &x, &height, &extra);
  if (fields == 1) {
    height = width;
  } else if (fields != 3 || x != 'x') {
    return false;
  }
  const auto fits = [](int side) { return side >= 32 && side <= 2048 && side % 32 == 0; };
  // %d would skip leading blanks and accept a sign, so the first character is checked to refuse "
  // 320" and "+320". Empty text has already returned above.
  if (!fits(width) || !fits(height) || !std::isdigit(static_cast<unsigned char>(text[0])))
    return false;
  *size = cv::Size(width, height);
  return true;
}

}  // namespace board
