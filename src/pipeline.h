// The frame pipeline: start-up, one pass of the frame loop, and the decoding step that turns
// detection records into pixel boxes, publishes them and feeds their centres to the counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int kPictureWidth = 1920;
constexpr int kPictureHeight = 1080;
// The frame buffer: 1620 rows of 1920 bytes, an 8-bit 4:2:0 frame of the picture.
constexpr int kFrameRows = 1620;
constexpr int kFrameColumns = 1920;
constexpr std::size_t kFrameBytes = std::size_t(kFrameRows) * kFrameColumns;  // 3,110,400
// Elements 3 to 6 of a record are the corners; a shorter record is skipped.
constexpr std::size_t kRecordMinSize = 7;

using Detections = std::vector<std::vector<float>>;

// Start-up after the frame buffer: starts control_body on a detached thread, then socket_init,
// shm_init, snpe_init; returns the clock reading that opens the first report window.
int64_t start_up(void (*control_body)());

// One pass of the frame loop over the frame buffer; detections is replaced by this frame's list.
void frame_pass(char* buffer, Detections& detections, int64_t& report_start);

// The decoding step: for every record of at least seven elements, one box in the box list, one
// "dec[i]" log line (i is the record's index in the list) and one call of track; then one
// ret_write, unless no record gave a box.
void decode_detections(const Detections& detections);

// float to int32_t dropping the fraction, defined for every value: NaN gives 0, anything beyond
// the int32_t range (infinities included) its nearest end.
int32_t saturating_to_int32(float value);
// One element to a pixel position: the single-precision product with scale, its integer part,
// limited to 0..scale.
int32_t decode_position(float fraction, int32_t scale);
