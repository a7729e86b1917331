#include "capture_choice.h"

#include <algorithm>
#include <ctime>
#include <tuple>

namespace console {

int64_t capture_name_ms(const protocol::CaptureName& name) {
  std::tm t{};
  t.tm_year = name.year - 1900;
  t.tm_mon = name.month - 1;
  t.tm_mday = name.day;
  t.tm_hour = name.hour;
  t.tm_min = name.minute;
  t.tm_sec = name.second;
  // As if it were UTC, then less the zone's offset at that moment (asked twice, for a name near
  // a change of summer time). Not mktime: it reads the zone again on every call, which is not
  // safe from several threads.
  const time_t as_utc = timegm(&t);
  const auto offset_at = [](time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return time_t(local.tm_gmtoff);
  };
  const time_t first = as_utc - offset_at(as_utc);
  return int64_t(as_utc - offset_at(first)) * 1000 + name.millisecond;
}

bool trusted(const CaptureFile& file) {
  const int64_t skew = file.name_ms - file.mtime_ms;
  return skew <= kNameSkewMs && skew >= -kNameSkewMs;
}

void order_newest_first(std::vector<CaptureFile>& files) {
  std::sort(files.begin(), files.end(), [](const CaptureFile& a, const CaptureFile& b) {
    return std::tie(a.seen, a.mtime_ms, a.frame, a.name) >
           std::tie(b.seen, b.mtime_ms, b.frame, b.name);
  });
}

std::optional<CaptureFile> newest_capture(std::vector<CaptureFile> files) {
  files.erase(
      std::remove_if(files.begin(), files.end(), [](const CaptureFile& f) { return !trusted(f); }),
      files.end());
  if (files.empty()) return std::nullopt;
  order_newest_first(files);
  return files.front();
}

std::vector<CaptureFile> kept_captures(std::vector<CaptureFile> files, std::size_t n) {
  files.erase(
      std::remove_if(files.begin(), files.end(), [](const CaptureFile& f) { return f.refresh; }),
      files.end());
  order_newest_first(files);
  if (files.size() > n) files.resize(n);
  return files;
}

}  // namespace console
