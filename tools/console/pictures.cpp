/*
 * Turns a capture into a JPEG of the asked width and remembers the result by name and width.
 * jpeg() looks in the cache first, then opens, checks, decodes and scales the file without the
 * mutex, so cache hits do not wait for a decode. The list runs from the latest used to the longest
 * unused. file_tail() stands apart and reads the end of a file.
 */
#include "pictures.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "console_logic.h"

namespace console {

namespace {

constexpr std::size_t kCached = 24;  // at most 24 scaled pictures (about 2 MB)
constexpr int kJpegQuality = 80;

// The PNG's size from its header, so that nothing larger than a frame is ever decoded.
bool frame_sized_png(const std::string& bytes) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 24 bytes reach just past the height: signature 8, chunk length 4, "IHDR" 4, width 4 at 16,
  // height 4 at 20.
  if (bytes.size() < 24 || std::memcmp(bytes.data(), kSignature, 8) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return false;
  }
  const auto be32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  };
  // 64 bits, so that the product of two 32-bit sizes cannot wrap round to a small number.
  const uint64_t width = be32(16), height = be32(20);
  return width > 0 && height > 0 && width * height <= uint64_t(kFrameWidth) * kFrameHeight;
}

std::string read_all(int fd, uint64_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    // A read may give less than asked, hence the loop; an error or early end leaves a shorter
    // string.
    const ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += std::size_t(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

bool Pictures::cached(const std::string& name, int width) const {
  const std::string key = name + "@" + std::to_string(width);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : cache_) {
    if (entry.first == key) return true;
  }
  return false;
}

std::string Pictures::jpeg(const std::string& name, int width, std::string* why) {
  const std::string key = name + "@" + std::to_string(width);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->first == key) {
        // Moves the entry to the front without copying it; the iterator stays valid for the next
        // line.
        cache_.splice(cache_.begin(), cache_, it);
        return it->second;
      }
    }
  }
  uint64_t size = 0;
  const plumbing::Fd fd = folder_.open(name, kMaxFileBytes, &size, why);
  if (!fd.valid()) return "";
  const std::string png = read_all(fd.get(), size);
  if (!frame_sized_png(png)) {
    *why = "the capture " + name + " is not a PNG of the camera's frame";
    return "";
  }
  // The inner Mat only points at the bytes of png, which must outlive the decoding.
  const cv::Mat picture = cv::imdecode(
      cv::Mat(1, int(png.size()), CV_8UC1, const_cast<char*>(png.data())), cv::IMREAD_COLOR);
  if (picture.empty()) {
    *why = "cannot read the capture " + name;
    return "";
  }
  cv::Mat scaled;
  // The height keeps the proportions, rounded down: width 480 of a 1920 by 1080 picture gives 270.
  cv::resize(picture, scaled, cv::Size(width, width * picture.rows / picture.cols), 0, 0,
             cv::INTER_AREA);
  std::vector<unsigned char> bytes;
  cv::imencode(".jpg", scaled, bytes, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality});
  std::string out(bytes.begin(), bytes.end());
  std::lock_guard<std::mutex> lock(mutex_);
  cache_.emplace_front(key, out);
  // The 25th entry pushes out the one at the back, the longest unused.
  if (cache_.size() > kCached) cache_.pop_back();
  return out;
}

std::string file_tail(const std::string& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  const std::streamoff size = in.tellg();
  // With 10000 bytes and max_bytes 4096 reading starts at 5904, so the first line may be cut.
  const std::streamoff from =
      size > std::streamoff(max_bytes) ? size - std::streamoff(max_bytes) : 0;
  in.seekg(from);
  std::string text(std::size_t(size - from), '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(std::size_t(in.gcount()));
  return text;
}

}  // namespace console
