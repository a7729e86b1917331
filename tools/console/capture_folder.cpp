/*
 * Keeps a map of the captures in a folder and prunes those marked as the console's own. look()
 * lists the directory, then rebuilds files_ under mutex_, carrying over the look number under
 * which a known name was first found; files() and arrived_after() read only that map, so they give
 * nothing before the first look. mark_refresh() adds to refreshes_, unlinks the oldest beyond the
 * limit and writes the list out, and the constructor reads it back at the next start. open() goes
 * to the folder itself, not to the map.
 */
#include "capture_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "atomic_file.h"
#include "console_logic.h"

namespace console {

namespace {

int64_t mtime_ms(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The names in the list file; none when it is missing or unreadable (its captures are then kept,
// as the operator's would be).
std::vector<std::string> load_refreshes(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  const auto value = nlohmann::json::parse(text.str(), nullptr, false);
  std::vector<std::string> out;
  if (!value.is_object() || !value.contains("refreshes") || !value["refreshes"].is_array()) {
    return out;
  }
  for (const auto& name : value["refreshes"]) {
    // mark_refresh later joins these names to the folder's path and unlinks them, so an entry that
    // is not a capture name must not get in.
    if (name.is_string() && is_capture_name(name.get<std::string>())) out.push_back(name);
  }
  return out;
}

}  // namespace

CaptureFolder::CaptureFolder(std::string folder, std::string refresh_list,
                             std::size_t kept_refreshes)
    : folder_(std::move(folder)),
      refresh_list_(std::move(refresh_list)),
      kept_refreshes_(kept_refreshes),
      refreshes_(load_refreshes(refresh_list_)) {
  tzset();  // once, before threads read the zone (capture_name_ms)
}

uint64_t CaptureFolder::look() {
  const std::lock_guard<std::mutex> one_look(look_mutex_);
  // Read outside the lock of the list: a large folder must not hold up a picture being opened.
  std::vector<std::pair<std::string, struct stat>> found;
  const plumbing::Fd dir_fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.valid()) {
    // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
    // dir_fd stays open for fstatat.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(dup(dir_fd.get())), closedir);
    while (const dirent* entry = dir ? readdir(dir.get()) : nullptr) {
      struct stat st {};
      // An empty file is passed over until a look finds bytes in it, and that look's number then
      // counts as its arrival.
      if (!is_capture_name(entry->d_name) ||
          fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode) || st.st_size == 0) {
        continue;
      }
      found.emplace_back(entry->d_name, st);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t look = ++looks_;
  std::map<std::string, CaptureFile> now;
  for (const auto& [name, st] : found) {
    const auto known = files_.find(name);
    CaptureFile file;
    file.name = name;
    const auto parsed = protocol::parse_capture_file_name(name);
    file.frame = parsed->sequence;
    file.name_ms = capture_name_ms(*parsed);
    file.mtime_ms = mtime_ms(st);
    // A name found by look 4 and still there at look 7 keeps 4, so arrived_after(4) leaves it out;
    // one that was absent from a look in between counts as new.
    file.seen = known == files_.end() ? look : known->second.seen;
    file.refresh = std::find(refreshes_.begin(), refreshes_.end(), name) != refreshes_.end();
    now.emplace(name, file);
  }
  // Names not found this time drop out here; when the folder cannot be opened, that is all of
  // them.
  files_.swap(now);
  return look;
}

std::vector<CaptureFile> CaptureFolder::files() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CaptureFile> out;
  for (const auto& [name, file] : files_) out.push_back(file);
  return out;
}

std::vector<CaptureFile> CaptureFolder::arrived_after(uint64_t after) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CaptureFile> out;
  for (const auto& [name, file] : files_) {
    if (file.seen > after) out.push_back(file);
  }
  return out;
}

void CaptureFolder::mark_refresh(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(refreshes_.begin(), refreshes_.end(), name) != refreshes_.end()) return;
  refreshes_.push_back(name);
  // The count comes first because operator[] would add an empty entry for an unknown name.
  if (files_.count(name)) files_[name].refresh = true;
  // With three kept, marking a fourth removes the first; a longer list read at the start is cut
  // down here too.
  while (refreshes_.size() > kept_refreshes_) {
    const std::string old = refreshes_.front();
    refreshes_.erase(refreshes_.begin());
    // Only a regular file goes: a name that became anything else is left as it is.
    const std::string path = folder_ + "/" + old;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
    files_.erase(old);
  }
  save_refreshes_locked();
}

void CaptureFolder::save_refreshes_locked() const {
  // A list that cannot be written costs only the pruning of these few after a restart.
  (void)plumbing::write_file_atomically(refresh_list_,
                                        nlohmann::json{{"refreshes", refreshes_}}.dump() + "\n");
}

plumbing::Fd CaptureFolder::open(const std::string& name, uint64_t max_bytes, uint64_t* size,
                                 std::string* why) const {
  if (!is_capture_name(name)) {
    *why = "not a capture name: " + name;
    return plumbing::Fd();
  }
  // O_NONBLOCK: a pipe planted under a capture name must not hold the console up.
  plumbing::Fd fd(
      ::open((folder_ + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid()) {
    *why = errno == ELOOP ? "the capture " + name + " is a symbolic link: not served"
                          : "no capture " + name + ": " + std::strerror(errno);
    return plumbing::Fd();
  }
  // Type and size are asked of the open descriptor, so they describe the file handed back even if
  // the name is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "the capture " + name + " is not a regular file: not served";
    return plumbing::Fd();
  }
  if (uint64_t(st.st_size) > max_bytes) {
    *why = "the capture " + name + " is larger than any picture of the camera";
    return plumbing::Fd();
  }
  *size = uint64_t(st.st_size);
  return fd;
}

}  // namespace console
