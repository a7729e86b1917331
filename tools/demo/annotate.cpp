/*
 * Draws the result of a run on a copy of the picture and stores it as a PNG. Positions arrive in
 * the protocol's frame size and are scaled to the picture's own, so a smaller picture works too.
 * The caption bar is painted last, over whatever boxes and lines reach the top.
 */
#include "annotate.h"

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "atomic_file.h"
#include "frame_format.h"

namespace demo {

namespace {

void draw_line(cv::Mat& out, int x_1080p, double sx, const cv::Scalar& colour, int direction,
               const std::string& label) {
  // Adding 0.5 rounds to the nearest pixel: 601 at a scale of 0.5 gives 300.5, then 301, where
  // plain truncation would give 300.
  const int x = int(x_1080p * sx + 0.5);
  if (x < 0 || x >= out.cols) return;  // placed outside the picture: nothing to show
  const int h = out.rows;
  cv::line(out, {x, 0}, {x, h - 1}, colour, 3);
  // In a 1920 x 1080 picture the arrow lies 90 pixels down and is 120 long.
  const int arrow_y = h / 12;
  cv::arrowedLine(out, {x, arrow_y}, {x + direction * out.cols / 16, arrow_y}, colour, 3,
                  cv::LINE_8, 0, 0.3);
  int baseline = 0;
  const cv::Size text = cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, 0.8, 2, &baseline);
  // The label stands on the arrow's side of the line; on the left its width is subtracted, and 0
  // keeps its start inside the picture.
  const int text_x = direction > 0 ? x + 10 : std::max(0, x - 10 - text.width);
  cv::putText(out, label, {text_x, arrow_y + 20 + text.height}, cv::FONT_HERSHEY_SIMPLEX, 0.8,
              colour, 2);
}

}  // namespace

cv::Mat annotate(const cv::Mat& picture, const std::vector<int>& boxes, int line_left,
                 int line_right, const std::string& caption) {
  cv::Mat out = picture.clone();
  const double sx = out.cols / double(protocol::kFrameWidth);
  const double sy = out.rows / double(protocol::kFrameHeight);
  // Stops before an incomplete last group of four.
  for (std::size_t i = 0; i + 3 < boxes.size(); i += 4) {
    const cv::Point a(int(boxes[i] * sx), int(boxes[i + 1] * sy));
    const cv::Point b(int(boxes[i + 2] * sx), int(boxes[i + 3] * sy));
    cv::rectangle(out, a, b, {0, 255, 0}, 3);
    cv::circle(out, (a + b) / 2, 5, {0, 255, 0}, cv::FILLED);  // the centre that is counted
  }
  // Moves count outwards: leftwards over the left line, rightwards over the right line.
  draw_line(out, line_left, sx, {0, 255, 255}, -1, "left " + std::to_string(line_left));
  draw_line(out, line_right, sx, {255, 0, 255}, +1, "right " + std::to_string(line_right));
  cv::rectangle(out, {0, 0}, {out.cols, 40}, {0, 0, 0}, cv::FILLED);
  cv::putText(out, caption, {10, 28}, cv::FONT_HERSHEY_SIMPLEX, 0.8, {255, 255, 255}, 2);
  return out;
}

void write_png_atomically(const std::string& path, const cv::Mat& picture) {
  std::vector<uchar> bytes;
  // Encoded in memory first, so a failure here leaves the file at path untouched.
  if (!cv::imencode(".png", picture, bytes)) throw std::runtime_error("cannot encode " + path);
  const std::string error = plumbing::write_file_atomically(path, bytes.data(), bytes.size());
  if (!error.empty()) throw std::runtime_error(error);
}

}  // namespace demo
