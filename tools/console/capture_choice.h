// Which capture the page shows, free of files: the newest one is chosen from the frame number and
// the time in its name (protocol/capture_name.h) and from what the folder says about the file,
// so that neither a planted name nor a clock set back wins.
//   - A capture whose name's time and file's modification time disagree by more than
//     kNameSkewMs was not written under that name by tripline (planted, or copied in): it is
//     listed, never chosen as the newest.
//   - The newest is the one the console saw arrive last (it looks at the folder on every status
//     request): an order a clock set back cannot change. Among those it found in the same look
//     (at its start, say), the latest modification time, then the highest frame number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_name.h"

namespace console {

struct CaptureFile {
  std::string name;
  uint64_t frame = 0;    // the frame's number, from the name
  int64_t name_ms = 0;   // the time in the name (the board's local time), since the epoch
  int64_t mtime_ms = 0;  // the file's modification time
  uint64_t seen = 0;     // the look at the folder that first found it
  bool refresh = false;  // taken by the console for its own refresh (pruned)
};

constexpr int64_t kNameSkewMs = 120000;

// The time a capture name gives, read back in the local time zone as tripline wrote it.
int64_t capture_name_ms(const protocol::CaptureName& name);
bool trusted(const CaptureFile& file);
// Newest first, by the order above (untrusted ones too, by the same keys).
void order_newest_first(std::vector<CaptureFile>& files);
// The newest trusted capture, or none.
std::optional<CaptureFile> newest_capture(std::vector<CaptureFile> files);
// The operator's captures (not the console's refreshes), newest first, at most n.
std::vector<CaptureFile> kept_captures(std::vector<CaptureFile> files, std::size_t n);

}  // namespace console
