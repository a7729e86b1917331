/*
 * Finds moving objects by comparing a shrunken luma picture with a background learned over time.
 * Each update marks the differing pixels, groups them into blobs and notes when each blob last
 * changed. Blobs that stay still are absorbed into the background; the others are measured again
 * at full resolution by refine(). The background learns only after the boxes are made, so
 * detection and refinement use the same earlier state. Frames must come in order and keep one
 * size, since the pictures are carried from call to call.
 */
#include "motion_model.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace board {

MotionModel::MotionModel(MotionSettings settings) : settings_(settings) {}

std::vector<MotionBox> MotionModel::update(const cv::Mat& luma) {
  cv::resize(luma, small_, cv::Size(luma.cols / kMotionScale, luma.rows / kMotionScale), 0, 0,
             cv::INTER_AREA);
  ++frame_;
  // The first frame has nothing to be compared with: it becomes the background and yields no
  // boxes.
  if (background_.empty()) {
    small_.convertTo(background_, CV_32F);
    small_.copyTo(previous_);
    last_change_ = cv::Mat(small_.size(), CV_32S, cv::Scalar(frame_));
    return {};
  }

  // The float background keeps small learning steps that rounding would lose; this 8-bit copy
  // serves the comparison here and in refine().
  background_.convertTo(background8_, CV_8U);
  cv::absdiff(small_, background8_, difference_);
  cv::threshold(difference_, foreground_, settings_.threshold, 255, cv::THRESH_BINARY);
  // Close small holes and gaps inside one object; far apart objects stay apart.
  cv::morphologyEx(foreground_, foreground_, cv::MORPH_CLOSE,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));

  cv::absdiff(small_, previous_, changed_);
  cv::threshold(changed_, changed_, settings_.threshold, 255, cv::THRESH_BINARY);
  // Records the frame number only where a pixel differs from the frame before, which is separate
  // from differing from the background.
  last_change_.setTo(cv::Scalar(frame_), changed_);
  small_.copyTo(previous_);

  const int count =
      cv::connectedComponentsWithStats(foreground_, labels_, stats_, centroids_, 8, CV_32S);
  // Latest change anywhere in each blob.
  std::vector<int> blob_change(std::size_t(count), 0);
  // The newest change counts for the whole blob, so one moving part keeps an otherwise still
  // object from being absorbed. Label 0 is the background and is skipped.
  for (int y = 0; y < labels_.rows; ++y) {
    const int* label = labels_.ptr<int>(y);
    const int* change = last_change_.ptr<int>(y);
    for (int x = 0; x < labels_.cols; ++x)
      if (label[x] > 0)
        blob_change[std::size_t(label[x])] =
            std::max(blob_change[std::size_t(label[x])], change[x]);
  }

  // Foreground is left out of learning, or a slow object would fade into the background while
  // still moving.
  cv::Mat learn_mask = foreground_ == 0;
  std::vector<MotionBox> boxes;
  // The setting is in full-resolution pixels, the blob area in small ones: at a scale of 4, 400
  // would become 25.
  const int small_min_area = std::max(1, settings_.min_area / (kMotionScale * kMotionScale));
  for (int i = 1; i < count; ++i) {
    const cv::Rect coarse(stats_.at<int>(i, cv::CC_STAT_LEFT), stats_.at<int>(i, cv::CC_STAT_TOP),
                          stats_.at<int>(i, cv::CC_STAT_WIDTH),
                          stats_.at<int>(i, cv::CC_STAT_HEIGHT));
    const int area = stats_.at<int>(i, cv::CC_STAT_AREA);
    // Tested before the size check, so small still blobs are absorbed too.
    if (frame_ - blob_change[std::size_t(i)] >= settings_.still_frames) {
      learn_mask(coarse).setTo(255, labels_(coarse) == i);
      small_(coarse).convertTo(background_(coarse), CV_32F);  // absorbed at once, not faded
      continue;
    }
    if (area < small_min_area) continue;
    const cv::Rect box = refine(luma, coarse);
    if (box.area() <= 0) continue;
    // The score is the share of the coarse box that the blob fills: 60 pixels in a 10 x 8 box give
    // 0.75.
    const float score =
        std::min(1.0f, float(area) / float(std::max(1, coarse.width * coarse.height)));
    boxes.push_back({box.x, box.y, box.x + box.width, box.y + box.height, score});
  }
  // At a rate of 0.02, a background of 100 under a pixel of 150 moves to 101.
  cv::accumulateWeighted(small_, background_, settings_.learning_rate, learn_mask);
  // Orders boxes left to right, then top to bottom, independent of label numbering.
  std::sort(boxes.begin(), boxes.end(), [](const MotionBox& a, const MotionBox& b) {
    return a.x1 != b.x1 ? a.x1 < b.x1 : a.y1 < b.y1;
  });
  return boxes;
}

// The blob's edges at full resolution: the outermost rows and columns, within one small pixel
// around the coarse box, that hold a run of foreground against the background.
cv::Rect MotionModel::refine(const cv::Mat& luma, cv::Rect coarse) const {
  const cv::Rect full_bounds(0, 0, luma.cols, luma.rows);
  // One small pixel is added on each side, then clipped to the picture, because the true edge may
  // lie in a neighbour that averaging kept below the threshold.
  const cv::Rect area =
      cv::Rect(coarse.x * kMotionScale - kMotionScale, coarse.y * kMotionScale - kMotionScale,
               (coarse.width + 2) * kMotionScale, (coarse.height + 2) * kMotionScale) &
      full_bounds;
  std::vector<int> columns(std::size_t(area.width), 0), rows(std::size_t(area.height), 0);
  for (int y = 0; y < area.height; ++y) {
    const uint8_t* pixel = luma.ptr<uint8_t>(area.y + y) + area.x;
    // Shrinking drops a remainder that does not fill a small pixel; the clamp maps those last rows
    // to the final background row.
    const int by = std::min((area.y + y) / kMotionScale, background8_.rows - 1);
    const uint8_t* back = background8_.ptr<uint8_t>(by);
    for (int x = 0; x < area.width; ++x) {
      const int bx = std::min((area.x + x) / kMotionScale, background8_.cols - 1);
      if (std::abs(int(pixel[x]) - int(back[bx])) > settings_.threshold) {
        ++columns[std::size_t(x)];
        ++rows[std::size_t(y)];
      }
    }
  }
  // A column or row belongs to the object when a fair share of it is foreground; stray noisy
  // pixels beside the object do not move an edge.
  const auto span = [](const std::vector<int>& counts, int* first, int* last) {
    const int peak = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
    // A peak of 80 asks for 10 pixels, while a peak of 10 still asks for 2, so a lone pixel never
    // sets an edge.
    const int needed = std::max(2, peak / 8);
    *first = -1;
    for (int i = 0; i < int(counts.size()); ++i)
      if (counts[std::size_t(i)] >= needed) {
        if (*first < 0) *first = i;
        *last = i;
      }
  };
  int x_first, x_last = 0, y_first, y_last = 0;
  span(columns, &x_first, &x_last);
  span(rows, &y_first, &y_last);
  // No row or column reached its share; the empty rectangle has area 0 and update() drops it.
  if (x_first < 0 || y_first < 0) return {};
  // Both ends are inclusive, hence the + 1: columns 10 to 19 give a width of 10.
  return {area.x + x_first, area.y + y_first, x_last - x_first + 1, y_last - y_first + 1};
}

}  // namespace board
