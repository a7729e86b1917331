// tripline's capture folder as the console sees it: the captures found at each look (regular
// files of a capture name only, never a symlink, a pipe or a device), the order of their arrival,
// the captures the console took for its own refresh, and those files opened for reading.
//
// The capture name is the emulation's contract (protocol/capture_name.h): the console cannot
// choose one. It tells its own refresh captures apart by a list it keeps in a file beside its
// state: a capture is the console's when it is the one capture that arrived while the console's
// capture command was being taken (tripline closes the connection once the file is written).
// When another capture arrived at the same moment neither is marked, so an operator's capture is
// never taken for one of ours. Only the newest kept_refreshes of ours stay; the operator's
// captures are never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "capture_choice.h"
#include "descriptor.h"

namespace console {

class CaptureFolder {
 public:
  CaptureFolder(std::string folder, std::string refresh_list, std::size_t kept_refreshes = 3);

  // Looks at the folder again; returns the number of this look.
  uint64_t look();
  std::vector<CaptureFile> files() const;  // as of the last look
  // The captures first found by a look after look number `after`.
  std::vector<CaptureFile> arrived_after(uint64_t after) const;
  // This capture is one the console took for its refresh: it goes once newer ones of ours are
  // kept instead.
  void mark_refresh(const std::string& name);

  // Opens a capture for reading: a regular file of a capture name, of at most max_bytes, opened
  // without following a symlink. Invalid and *why on failure.
  plumbing::Fd open(const std::string& name, uint64_t max_bytes, uint64_t* size,
                    std::string* why) const;
  const std::string& folder() const { return folder_; }

 private:
  void save_refreshes_locked() const;

  const std::string folder_;
  const std::string refresh_list_;
  const std::size_t kept_refreshes_;
  std::mutex look_mutex_;  // one look at a time, so that an older listing never replaces a newer
  mutable std::mutex mutex_;
  uint64_t looks_ = 0;
  std::map<std::string, CaptureFile> files_;
  std::vector<std::string> refreshes_;  // ours, oldest first
};

}  // namespace console
