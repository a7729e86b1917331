// Where tripline-source takes its frames from. Every input fills kFrameBytes of I420 per frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "scene.h"

namespace source {

class FrameInput {
 public:
  virtual ~FrameInput() = default;
  // Fill frame with the next picture; false at the end of the input.
  virtual bool next(uint8_t* frame) = 0;
};

std::unique_ptr<FrameInput> scene_input(framesource::Scene scene);
// Frames that carry their own number on every row (test_pattern.h), for torn-frame checks.
std::unique_ptr<FrameInput> pattern_input();
// A video file or image-sequence pattern; loop restarts it at the end. Throws
// std::runtime_error when it cannot be opened or yields no picture.
std::unique_ptr<FrameInput> video_input(const std::string& path, bool loop);
// A V4L2 camera such as /dev/video0. Throws std::runtime_error when it cannot be opened.
std::unique_ptr<FrameInput> camera_input(const std::string& device);

}  // namespace source
