// Any picture OpenCV hands us (gray, BGR or BGRA, any size) as one frame of the exchange:
// scaled to 1920 x 1080 and converted to I420.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace framesource {

// Fill kFrameBytes (frame_format.h) of frame. A picture of even width and height is converted
// at its own size and each plane scaled after: a video frame of 768 x 576 costs under half of
// scaling it in BGR first, and reads within a grey level of it.
void picture_to_i420(const cv::Mat& picture, uint8_t* frame);

}  // namespace framesource
