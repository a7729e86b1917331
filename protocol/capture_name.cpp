/*
 * Writes and reads the file names of captured pictures. Both writers end in the same format
 * string; the parser scans the fields, checks their ranges, then formats them again and accepts
 * the text only if the result is identical.
 */
#include "capture_name.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace protocol {

std::string capture_file_name(const CaptureName& n) {
  char text[96];
  std::snprintf(text, sizeof text, "capture-%04d%02d%02d-%02d%02d%02d.%03d-%06" PRIu64 ".png",
                n.year, n.month, n.day, n.hour, n.minute, n.second, n.millisecond, n.sequence);
  return text;
}

std::string capture_file_name(const timespec& wall_clock, uint64_t sequence) {
  tm local{};
  const time_t seconds = wall_clock.tv_sec;
  localtime_r(&seconds, &local);
  // tm counts years from 1900 and months from 0. The division cuts off rather than rounds:
  // 123999999 ns is 123 ms.
  return capture_file_name(CaptureName{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                       local.tm_hour, local.tm_min, local.tm_sec,
                                       int(wall_clock.tv_nsec / 1000000), sequence});
}

std::optional<CaptureName> parse_capture_file_name(const std::string& text) {
  // The longest name: a 20-digit sequence.
  if (text.size() > 60) return std::nullopt;
  CaptureName n;
  char year[5], month[3], day[3], hour[3], minute[3], second[3], milli[4], sequence[21];
  // Stays 0 unless the scan gets past ".png" to %n. The count of 8 does not show that, since it is
  // reached with the sequence digits.
  int end = 0;
  if (std::sscanf(text.c_str(),
                  "capture-%4[0-9]%2[0-9]%2[0-9]-%2[0-9]%2[0-9]%2[0-9].%3[0-9]-%20[0-9].png%n",
                  year, month, day, hour, minute, second, milli, sequence, &end) != 8 ||
      std::size_t(end) != text.size()) {
    return std::nullopt;
  }
  n.year = std::atoi(year);
  n.month = std::atoi(month);
  n.day = std::atoi(day);
  n.hour = std::atoi(hour);
  n.minute = std::atoi(minute);
  n.second = std::atoi(second);
  n.millisecond = std::atoi(milli);
  // strtoull reports overflow through errno and never clears it; 20 digits can exceed
  // 18446744073709551615.
  errno = 0;
  char* after = nullptr;
  n.sequence = std::strtoull(sequence, &after, 10);
  if (errno != 0) return std::nullopt;
  // Second 60 is let through because tm allows for a leap second.
  if (n.month < 1 || n.month > 12 || n.day < 1 || n.day > 31 || n.hour > 23 || n.minute > 59 ||
      n.second > 60)
    return std::nullopt;
  // Short fields and stray padding are not ours: the name must be exactly what we would write.
  if (capture_file_name(n) != text) return std::nullopt;
  return n;
}

}  // namespace protocol
