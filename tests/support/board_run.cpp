/*
 * Builds names from the process id and a per-process counter, so that neither parallel processes
 * nor successive runs in one process share an object, and removes them on destruction.
 */
#include "board_run.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "shm_names.h"

namespace testsupport {

namespace {
std::atomic<int> runs{0};
}  // namespace

BoardRun::BoardRun(const std::string& kind) {
  dir = make_temp_dir(kind);
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++runs);
  shm = "/tripline-" + kind + "-frames-" + tag;
  boxes = "/tripline-" + kind + "-boxes-" + tag;
  captures = dir + "/captures";
  log = dir + "/tripline.log";
}

BoardRun::~BoardRun() {
  ::shm_unlink(shm.c_str());
  ::shm_unlink(boxes.c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

Env BoardRun::env(const Env& extra) const {
  Env e{{protocol::kFrameExchangeVariable, shm},
        {protocol::kBoxChannelVariable, boxes},
        {"TRIPLINE_CAPTURE_DIR", captures}};
  // Assignment lets an extra setting replace one of the run's own names.
  for (const auto& [key, value] : extra) e[key] = value;
  return e;
}

}  // namespace testsupport
