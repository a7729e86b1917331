#include "capture_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace board {

std::string capture_file_name(const timespec& wall_clock, uint64_t sequence) {
  tm local{};
  const time_t seconds = wall_clock.tv_sec;
  localtime_r(&seconds, &local);
  char name[96];
  std::snprintf(name, sizeof name, "capture-%04d%02d%02d-%02d%02d%02d.%03ld-%06" PRIu64 ".png",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, long(wall_clock.tv_nsec / 1000000), sequence);
  return name;
}

std::string write_file_atomically(const std::string& dir, const std::string& name,
                                  const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create folder " + dir + ": " + ec.message();
  const std::string final_path = dir + "/" + name;
  // Dot name: directory listings and globs for *.png skip it until the rename.
  const std::string temp_path = dir + "/." + name + ".tmp";
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + temp_path + ": " + std::strerror(errno);
  std::size_t done = 0;
  std::string error;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + temp_path + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      break;
    }
    done += std::size_t(n);
  }
  if (error.empty() && ::fsync(fd) != 0)
    error = "cannot flush " + temp_path + ": " + std::strerror(errno);
  if (::close(fd) != 0 && error.empty())
    error = "cannot close " + temp_path + ": " + std::strerror(errno);
  if (error.empty() && ::rename(temp_path.c_str(), final_path.c_str()) != 0)
    error = "cannot rename " + temp_path + " to " + final_path + ": " + std::strerror(errno);
  if (!error.empty()) ::unlink(temp_path.c_str());
  return error;
}

}  // namespace board
