// The detector's result for one frame, as libcorvan_snpe's snpe_run returns it to tripline: one
// record per detected object, elements 3 to 6 the box corners x1, y1, x2, y2 as fractions of the
// picture's width and height (what the others hold is the detector's own). Spoken by tripline's
// decoding step (which names the list `Detections`; a test checks it is this type), the
// emulation's detectors, the replay scripts' reader, the fuzz targets and the benchmarks.
#pragma once

#include <cstddef>
#include <vector>

namespace protocol {

using DetectionRecord = std::vector<float>;
using DetectionList = std::vector<DetectionRecord>;

// Where the corners are; a record shorter than kRecordMinSize gives no box.
constexpr std::size_t kRecordX1 = 3;
constexpr std::size_t kRecordY1 = 4;
constexpr std::size_t kRecordX2 = 5;
constexpr std::size_t kRecordY2 = 6;
constexpr std::size_t kRecordMinSize = 7;

// The record the emulation's detectors write: [class id, score, 0, x1, y1, x2, y2].
inline DetectionRecord make_record(float class_id, float score, float x1, float y1, float x2,
                                   float y2) {
  return {class_id, score, 0.0f, x1, y1, x2, y2};
}

}  // namespace protocol
