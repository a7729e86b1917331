// The whole of OpenCV that src/ may use, declared as OpenCV 3.4 has it (and 4.x still does), so
// that opencv34_api_test can compile src/ against it: Debian 12 has no OpenCV 3.4 to build with,
// and the board's build of tripline links the board's 3.4. A type, call or constant that src/
// uses and this header lacks fails that test. Add one only after checking that 3.4 has it, with
// the 3.4 header it comes from.
#pragma once

#include <cstddef>

// opencv2/core/hal/interface.h: one channel of 8-bit unsigned samples.
#define CV_8UC1 0

namespace cv {

// opencv2/core/mat.hpp
class Mat {
 public:
  // Mat::AUTO_STEP: rows follow each other without padding.
  enum { AUTO_STEP = 0 };
  Mat();
  // A header over memory the caller owns: nothing is copied or freed.
  Mat(int rows, int cols, int type, void* data, size_t step = AUTO_STEP);
  // Passed by value to snpe_run: a second header over the same data, reference counted.
  Mat(const Mat& m);
  Mat& operator=(const Mat& m);
  ~Mat();
};

}  // namespace cv
