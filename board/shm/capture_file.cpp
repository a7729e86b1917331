#include "capture_file.h"

#include <filesystem>
#include <system_error>

#include "atomic_file.h"

namespace board {

std::string write_capture_file(const std::string& dir, const std::string& name,
                               const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create folder " + dir + ": " + ec.message();
  // Others may write into the capture folder (the console reads it, an operator copies from
  // it): nothing planted there is followed.
  return plumbing::write_file_atomically(dir + "/" + name, bytes.data(), bytes.size(), 0644,
                                         plumbing::Folder::kShared);
}

}  // namespace board
