// The captures as the page shows them: each scaled to JPEG once (the newest few are kept), read
// through the capture folder's checked opening. A file that is not a picture of the camera's size
// is refused before it is decoded, so a planted file cannot make the console allocate more than
// one frame's worth.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <utility>

#include "capture_folder.h"

namespace console {

class Pictures {
 public:
  explicit Pictures(const CaptureFolder& folder) : folder_(folder) {}
  // Whether jpeg(name, width) would come from the cache (no decoding).
  bool cached(const std::string& name, int width) const;
  // The capture scaled to width, as JPEG; "" and *why on failure.
  std::string jpeg(const std::string& name, int width, std::string* why);

  // A capture file is at most this large: a PNG of the 1920x1080 frame is about 6 MB unpacked.
  static constexpr uint64_t kMaxFileBytes = 16u << 20;

 private:
  const CaptureFolder& folder_;
  mutable std::mutex mutex_;
  std::list<std::pair<std::string, std::string>> cache_;  // key, JPEG; most recent first
};

// At most the last max_bytes of a file; "" when it cannot be read.
std::string file_tail(const std::string& path, std::size_t max_bytes = 256 * 1024);

}  // namespace console
