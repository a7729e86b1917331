/*
 * Multiplies native waits by the build's time factor: at a factor of 10, 500 ms becomes 5000 ms
 * and scaled_seconds(30) gives "300".
 */
#include "test_time.h"

#ifndef TRIPLINE_TEST_TIME_FACTOR
#error "TRIPLINE_TEST_TIME_FACTOR comes from tests/CMakeLists.txt"
#endif

namespace testsupport {

int time_factor() { return TRIPLINE_TEST_TIME_FACTOR; }

std::chrono::milliseconds scaled(std::chrono::milliseconds native) {
  return native * time_factor();
}

std::string scaled_seconds(int native_seconds) {
  return std::to_string(native_seconds * time_factor());
}

}  // namespace testsupport
