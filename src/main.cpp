// tripline: counts objects crossing two vertical lines in the board's camera frames. Start-up,
// then the frame loop until the process is killed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control.h"
#include "log.h"
#include "pipeline.h"

int main() {
  // Whole lines reach a pipe or the journal as they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  LOG_DBG("Enter.");
  char* buffer = static_cast<char*>(std::malloc(kFrameBytes));
  if (!buffer) {
    LOG_DBG("Fail to obtain the frame buffer of %zu bytes: %s.", kFrameBytes, std::strerror(errno));
    return 1;
  }
  Detections detections;
  int64_t report_start = start_up(socket_server);
  for (;;) frame_pass(buffer, detections, report_start);
}
