#include "capture_file.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "atomic_file.h"

namespace board {

std::string capture_file_name(const timespec& wall_clock, uint64_t sequence) {
  tm local{};
  const time_t seconds = wall_clock.tv_sec;
  localtime_r(&seconds, &local);
  char name[96];
  std::snprintf(name, sizeof name, "capture-%04d%02d%02d-%02d%02d%02d.%03ld-%06" PRIu64 ".png",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, long(wall_clock.tv_nsec / 1000000), sequence);
  return name;
}

std::string write_capture_file(const std::string& dir, const std::string& name,
                               const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create folder " + dir + ": " + ec.message();
  return plumbing::write_file_atomically(dir + "/" + name, bytes.data(), bytes.size());
}

}  // namespace board
