// One run's own names on the emulated board: a temporary folder, a frame exchange, a box channel,
// a capture folder and a log of its own, so that runs never meet; all removed at the end.
#pragma once

#include <string>

#include "process.h"

namespace testsupport {

struct BoardRun {
  // kind names the folder and the shared-memory objects ("e2e", "faults"), for whoever finds
  // them left over.
  explicit BoardRun(const std::string& kind);
  ~BoardRun();
  BoardRun(const BoardRun&) = delete;
  BoardRun& operator=(const BoardRun&) = delete;

  std::string file(const std::string& name) const { return dir + "/" + name; }
  // tripline's environment with this run's names, and extra settings over them.
  Env env(const Env& extra = {}) const;

  std::string dir, shm, boxes, captures, log;
};

}  // namespace testsupport
