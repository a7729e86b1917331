// Following a file that another program appends to, one completed line at a time: the
// receiver's output, shown as it comes, and tripline's log, watched for the board's failures.
// The receiver writes to a file, not to the terminal: in a process group of its own it could be
// stopped for writing to it.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace demo {

class FileTail {
 public:
  explicit FileTail(std::string path) : path_(std::move(path)) {}
  // What was appended since the last call, up to and with its last line break; "" for nothing.
  std::string take();
  // The same, as lines without their "\r\n".
  std::vector<std::string> take_lines();
  // Copies what was appended to standard output.
  void echo();

 private:
  std::string path_;
  std::streamoff offset_ = 0;
};

}  // namespace demo
