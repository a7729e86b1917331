// How long a test waits. Under emulation programs run 10 to 30 times slower, so every deadline a
// test waits on (an event, a process's exit, a connection) is its native value times the build's
// time factor: 1 natively, 10 in the arm64 build (TRIPLINE_TEST_TIME_FACTOR in
// tests/CMakeLists.txt, which scales the ctest time-outs by the same factor). Sleeps that are the
// behaviour under test (a peer that is slow on purpose) are not scaled.
#pragma once

#include <chrono>
#include <string>

namespace testsupport {

int time_factor();
// A deadline given in native time, stretched by the time factor.
std::chrono::milliseconds scaled(std::chrono::milliseconds native);
// The same for a program's time-out option, in whole seconds ("--timeout 30").
std::string scaled_seconds(int native_seconds);

}  // namespace testsupport
