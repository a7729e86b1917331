// dump_write: the frame the system read last, as a PNG in TRIPLINE_CAPTURE_DIR (default
// "captures" below the working directory). Runs on the control server's thread; it holds the
// exchange's copy lock for one memcpy and encodes without it, so the frame loop never waits for
// the encoding.
#include <time.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capture_file.h"
#include "capture_name.h"
#include "frame_format.h"
#include "latest_frame.h"
#include "platform.h"
#include "settings.h"

void dump_write() {
  std::vector<uint8_t> frame;
  const uint64_t sequence = board::copy_latest_frame(frame);
  if (sequence == 0) {
    board::board_log("capture skipped: no frame has been read yet");
    return;
  }
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const std::string dir = board::env_or("TRIPLINE_CAPTURE_DIR", "captures");
  const std::string name = protocol::capture_file_name(wall, sequence);
  std::vector<uint8_t> png;
  try {
    const cv::Mat i420(protocol::kFrameRows, protocol::kFrameWidth, CV_8UC1, frame.data());
    cv::Mat bgr;
    cv::cvtColor(i420, bgr, cv::COLOR_YUV2BGR_I420);
    if (!cv::imencode(".png", bgr, png)) {
      board::board_log("capture of frame %llu failed: PNG encoding failed",
                       static_cast<unsigned long long>(sequence));
      return;
    }
  } catch (const cv::Exception& e) {
    board::board_log("capture of frame %llu failed: %s", static_cast<unsigned long long>(sequence),
                     e.what());
    return;
  }
  const std::string error = board::write_capture_file(dir, name, png);
  if (!error.empty()) {
    board::board_log("capture of frame %llu failed: %s", static_cast<unsigned long long>(sequence),
                     error.c_str());
    return;
  }
  board::board_log("captured frame %llu to %s/%s", static_cast<unsigned long long>(sequence),
                   dir.c_str(), name.c_str());
}
