// The picture a newcomer looks at after a run: the captured frame with the boxes of the last
// published frame and the two counting lines drawn on it.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace demo {

// A copy of picture (BGR, any size; boxes and lines are in 1920 x 1080 pixels and are scaled to
// it) with boxes (flat x1, y1, x2, y2) in green, the left line in yellow and the right line in
// magenta, each with an arrow showing the direction that counts, and `caption` at the top.
cv::Mat annotate(const cv::Mat& picture, const std::vector<int>& boxes, int line_left,
                 int line_right, const std::string& caption);

// Writes a PNG under a temporary name and renames it into place. Throws std::runtime_error.
void write_png_atomically(const std::string& path, const cv::Mat& picture);

}  // namespace demo
