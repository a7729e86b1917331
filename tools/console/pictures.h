// The capture folder as the page sees it: the names of tripline's captures, each scaled to JPEG
// once (the newest few are kept), and the files themselves for download. Also the tail of the
// report file.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace console {

class Pictures {
 public:
  explicit Pictures(std::string folder) : folder_(std::move(folder)) {}
  std::vector<std::string> names() const;
  // The capture (the newest when name is empty) scaled to width, as JPEG; "" and *why on failure.
  std::string jpeg(const std::string& name, int width, std::string* why);
  std::string file(const std::string& name, std::string* why) const;

 private:
  const std::string folder_;
  std::mutex mutex_;
  std::list<std::pair<std::string, std::string>> cache_;  // key, JPEG; most recent first
};

// At most the last max_bytes of a file; "" when it cannot be read.
std::string file_tail(const std::string& path, std::size_t max_bytes = 256 * 1024);

}  // namespace console
