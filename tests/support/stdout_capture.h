// tripline's log is its standard output: tests that run the system's code in-process read what
// it wrote there.
#pragma once

#include <string>

namespace testsupport {

// Sends standard output to a file while it lives; text() flushes and reads what was written.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string text();

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace testsupport
