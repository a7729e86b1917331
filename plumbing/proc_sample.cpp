/*
 * Reads figures and a path from /proc, and turns failures into -1 or "." instead of exceptions.
 */
#include "proc_sample.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace plumbing {

int open_descriptors(pid_t pid) {
  std::error_code ec;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++count;
  // An error part way through also ends the loop, and the partial count is then dropped for -1.
  return ec ? -1 : count;
}

long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // strtol skips the blanks and stops at the unit, so "VmRSS: 5120 kB" gives 5120.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

std::string program_dir() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "." : self.parent_path().string();
}

}  // namespace plumbing
