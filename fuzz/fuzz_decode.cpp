// The detector may deliver any floats in records of any length. Decoding must never read past a
// record or hit undefined behaviour (a plain cast of NaN or of a huge float is undefined), every
// box must lie within the picture and match the single-precision rule, records too short must
// be skipped, and the box list must be published once, only when it holds boxes. The counter
// gets the boxes' centres with lines placed anywhere and must add at most one crossing per box.
//
// Input: line_left and line_right (4 bytes each), then records: a length byte (0 to 11 elements)
// followed by that many raw 32-bit floats, so NaNs, infinities and denormals all occur.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "detection_record.h"
#include "fake_platform.h"
#include "pipeline.h"
#include "tracker.h"

namespace {

[[noreturn]] void fail(const char* what, long long a, long long b) {
  std::fprintf(stderr, "decoding broke its rule: %s (%lld, %lld)\n", what, a, b);
  std::abort();
}

// The rule said another way: the integer part of the single-precision product, within 0..scale.
int32_t expected_position(float fraction, int32_t scale) {
  const volatile float product = fraction * static_cast<float>(scale);
  if (!(product > 0.0f)) return 0;  // NaN, zero and negatives
  if (product >= static_cast<float>(scale)) return scale;
  return static_cast<int32_t>(product);
}

struct Reader {
  const uint8_t* data;
  std::size_t size;
  bool take(void* out, std::size_t n) {
    if (size < n) return false;
    std::memcpy(out, data, n);
    data += n;
    size -= n;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Reader in{data, size};
  int32_t left = kLineNotPlaced, right = kLineNotPlaced;
  in.take(&left, 4);
  in.take(&right, 4);

  protocol::DetectionList detections;
  uint8_t length = 0;
  while (detections.size() < 64 && in.take(&length, 1)) {
    std::vector<float> record(length % 12);
    for (float& element : record) {
      if (!in.take(&element, 4)) break;
    }
    detections.push_back(std::move(record));
  }

  tracker_reset_for_tests();
  fake::reset();
  line_left = left;
  line_right = right;
  decode_detections(detections);

  std::vector<int> expected;
  for (const auto& record : detections) {
    if (record.size() < kRecordMinSize) continue;
    for (int k = 3; k <= 6; ++k) {
      const int32_t scale = (k % 2 == 1) ? kPictureWidth : kPictureHeight;
      const int32_t got = decode_position(record[k], scale);
      if (got < 0 || got > scale) fail("position outside the picture", got, scale);
      if (got != expected_position(record[k], scale))
        fail("position", got, expected_position(record[k], scale));
      expected.push_back(got);
    }
  }
  const std::size_t publications = fake::published.size();
  if (publications != (expected.empty() ? 0u : 1u))
    fail("publications", publications, expected.size());
  if (!expected.empty() && fake::published.back() != expected)
    fail("box list", fake::published.back().size(), expected.size());
  if (dax_telemetry_count < 0 || std::size_t(dax_telemetry_count) > expected.size() / 4)
    fail("crossings", dax_telemetry_count, expected.size() / 4);
  return 0;
}
