// The frame as the exchange carries it: a 1920 x 1080 picture in 8-bit I420, that is the luma
// plane (1080 rows of 1920 bytes) followed by the U and then the V plane (540 rows of 960 bytes
// each), 1620 rows of 1920 bytes in all.
#pragma once

#include <cstddef>

namespace protocol {

constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;
constexpr int kFrameRows = kFrameHeight * 3 / 2;  // 1620
constexpr std::size_t kLumaBytes = std::size_t(kFrameWidth) * kFrameHeight;
constexpr std::size_t kFrameBytes = std::size_t(kFrameWidth) * kFrameRows;  // 3,110,400

}  // namespace protocol
