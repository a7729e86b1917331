// What one run of the demo will do, settled before anything starts: the programs are there, the
// ports are free, the output folder is new, and the mode gives the source, the detector and the
// lines.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "demo.h"
#include "scene.h"
#include "summary.h"

namespace demo {

struct Plan {
  std::string bin_dir;
  std::filesystem::path out;
  std::string shm, boxes_shm;  // the run's own shared-memory names
  double seconds = 0;          // 0: until the source ends
  std::vector<std::string> source_argv;
  std::map<std::string, std::string> env;  // tripline's
  bool synthetic = false;
  framesource::Scene scene;  // synthetic mode: what it plays
  Summary summary;           // the mode, the lines and the files, so far

  std::string bin(const std::string& name) const { return bin_dir + "/" + name; }
  std::string in_out(const std::string& name) const { return (out / name).string(); }
};

// The plan, or none after one line saying why not.
std::optional<Plan> make_plan(const Options& o);

}  // namespace demo
