#include "pipeline.h"

#include <cmath>
#include <thread>

#include <opencv2/core.hpp>

#include "log.h"
#include "platform.h"
#include "telemetry.h"
#include "tracker.h"

int64_t start_up(void (*control_body)()) {
  std::thread(control_body).detach();
  socket_init();
  shm_init();
  snpe_init();
  return getms();
}

void frame_pass(char* buffer, Detections& detections, int64_t& report_start) {
  shm_read(buffer);
  // A header over the buffer: no pixel is copied and nothing owns the bytes.
  const cv::Mat frame(kFrameRows, kFrameColumns, CV_8UC1, buffer, cv::Mat::AUTO_STEP);
  shm_pop();
  detections = snpe_run(frame);
  if (!detections.empty()) decode_detections(detections);
  report_step(detections.size(), report_start);
}

int32_t saturating_to_int32(float value) {
  // A plain cast of NaN or of a value outside the range is undefined behaviour.
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t decode_position(float fraction, int32_t scale) {
  // Single precision on purpose: 0.9f * 1080 is 972 here, 971 in double. volatile keeps a
  // compiler from carrying the product in wider precision.
  const volatile float product = fraction * static_cast<float>(scale);
  int32_t position = saturating_to_int32(product);
  if (position > scale) position = scale;
  if (position < 0) position = 0;
  return position;
}

void decode_detections(const Detections& detections) {
  std::vector<int> boxes;
  boxes.reserve(detections.size() * 4);
  for (std::size_t i = 0; i < detections.size(); ++i) {
    const std::vector<float>& record = detections[i];
    // Never read past the end of a record the detector should not have delivered.
    if (record.size() < kRecordMinSize) continue;
    const int32_t x1 = decode_position(record[3], kPictureWidth);
    const int32_t y1 = decode_position(record[4], kPictureHeight);
    const int32_t x2 = decode_position(record[5], kPictureWidth);
    const int32_t y2 = decode_position(record[6], kPictureHeight);
    boxes.insert(boxes.end(), {x1, y1, x2, y2});
    LOG_DBG_AS("main", "dec[%d]: (%d,%d), (%d,%d)", int(i), x1, y1, x2, y2);
    track((x1 + x2) / 2, (y1 + y2) / 2);
  }
  if (!boxes.empty()) ret_write(boxes);
}
