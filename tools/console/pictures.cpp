#include "pictures.h"

#include <dirent.h>

#include <fstream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "console_logic.h"

namespace console {

namespace {
constexpr std::size_t kCached = 24;
constexpr int kJpegQuality = 80;
}  // namespace

std::vector<std::string> Pictures::names() const {
  std::vector<std::string> out;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder_.c_str()), closedir);
  if (!dir) return out;
  while (const dirent* entry = readdir(dir.get())) {
    if (is_capture_name(entry->d_name)) out.emplace_back(entry->d_name);
  }
  return out;
}

std::string Pictures::jpeg(const std::string& requested, int width, std::string* why) {
  std::string name = requested;
  if (name.empty()) {
    const auto newest = newest_captures(names(), 1);
    if (newest.empty()) {
      *why = "no capture in " + folder_ + " yet";
      return "";
    }
    name = newest.front();
  }
  if (!is_capture_name(name)) {
    *why = "not a capture name: " + name;
    return "";
  }
  const std::string key = name + "@" + std::to_string(width);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->first == key) {
        cache_.splice(cache_.begin(), cache_, it);
        return it->second;
      }
    }
  }
  const cv::Mat picture = cv::imread(folder_ + "/" + name, cv::IMREAD_COLOR);
  if (picture.empty()) {
    *why = "cannot read the capture " + name;
    return "";
  }
  cv::Mat scaled;
  cv::resize(picture, scaled, cv::Size(width, width * picture.rows / picture.cols), 0, 0,
             cv::INTER_AREA);
  std::vector<unsigned char> bytes;
  cv::imencode(".jpg", scaled, bytes, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality});
  std::string out(bytes.begin(), bytes.end());
  std::lock_guard<std::mutex> lock(mutex_);
  cache_.emplace_front(key, out);
  if (cache_.size() > kCached) cache_.pop_back();
  return out;
}

std::string Pictures::file(const std::string& name, std::string* why) const {
  std::ifstream in(folder_ + "/" + name, std::ios::binary);
  std::stringstream bytes;
  if (in) bytes << in.rdbuf();
  if (!in || bytes.str().empty()) *why = "no capture " + name;
  return bytes.str();
}

std::string file_tail(const std::string& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  const std::streamoff size = in.tellg();
  const std::streamoff from =
      size > std::streamoff(max_bytes) ? size - std::streamoff(max_bytes) : 0;
  in.seekg(from);
  std::string text(std::size_t(size - from), '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(std::size_t(in.gcount()));
  return text;
}

}  // namespace console
