/*
 * Each call opens the file anew and reads on from one remembered offset, which take, take_lines
 * and echo share: text handed out by one does not come again from another.
 */
#include "file_tail.h"

#include <cstdio>
#include <iterator>
#include <sstream>

namespace demo {

std::string FileTail::take() {
  std::ifstream in(path_, std::ios::binary);
  if (!in.seekg(offset_)) return "";
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = chunk.rfind('\n');
  if (end == std::string::npos) return "";
  // An unfinished last line waits: of "ab\ncd" three bytes are returned, and the next call starts
  // at "cd".
  chunk.resize(end + 1);
  offset_ += std::streamoff(chunk.size());
  return chunk;
}

std::vector<std::string> FileTail::take_lines() {
  std::istringstream in(take());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

void FileTail::echo() {
  const std::string chunk = take();
  if (chunk.empty()) return;
  std::fwrite(chunk.data(), 1, chunk.size(), stdout);
  std::fflush(stdout);
}

}  // namespace demo
