/*
 * Names and creates a run's output folder, and later reads back what the programs left there. The
 * lookups answer with an empty list, 0 or -1 when there is nothing to find, so callers must tell
 * these apart from real results.
 */
#include "run_folder.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "capture_name.h"

namespace fs = std::filesystem;

namespace demo {

std::string default_out_dir() {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  return std::string("tripline-run-") + stamp;
}

std::string prepare_out_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_empty(dir, ec))
    return dir.string() + " already holds files; give a new --out folder";
  fs::create_directories(dir / "captures", ec);
  if (ec) return "cannot create " + (dir / "captures").string() + ": " + ec.message();
  return "";
}

std::vector<fs::path> captures_in(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (protocol::parse_capture_file_name(entry.path().filename().string()))
      found.push_back(entry.path());
  }
  // A directory is listed in no particular order; sorting the paths by name is what puts the
  // oldest capture first.
  std::sort(found.begin(), found.end());
  return found;
}

long capture_sequence(const fs::path& file) {
  const auto name = protocol::parse_capture_file_name(file.filename().string());
  // The bound comes before the cast, so a sequence too large for a long gives -1 rather than a
  // wrapped number.
  return name && name->sequence <= uint64_t(LONG_MAX) ? long(name->sequence) : -1;
}

long frames_written(const std::string& source_log) {
  std::ifstream in(source_log);
  long frames = -1;
  for (std::string line; std::getline(in, line);) {
    // A later match replaces an earlier one, and a "wrote " with no number after it leaves the
    // count as it was.
    const auto at = line.find("wrote ");
    if (at != std::string::npos) std::sscanf(line.c_str() + at, "wrote %ld frames", &frames);
  }
  return frames;
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

}  // namespace demo
