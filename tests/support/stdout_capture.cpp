/*
 * Redirects descriptor 1 itself, so output that bypasses stdio is caught too. Flushing before each
 * switch keeps buffered text on the side where it was printed, and saved_ holds the earlier target
 * until the destructor puts it back.
 */
#include "stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "process.h"

namespace testsupport {

StdoutCapture::StdoutCapture() : path_(make_temp_dir("log") + "/stdout.txt") {
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (saved_ < 0 || fd < 0)
    throw std::runtime_error("cannot send standard output to " + path_ + ": " +
                             std::strerror(errno));
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
}

std::string StdoutCapture::text() {
  std::fflush(stdout);
  return read_file(path_);
}

}  // namespace testsupport
