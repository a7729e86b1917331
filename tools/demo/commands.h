// Commands to the run's own tripline through tripline-ctl, each confirmed by tripline's log line
// for it (without that line another process holds the control port), and captures confirmed by
// their file or by the emulation's line that says why there is none.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "waiting.h"

namespace demo {

class Commands {
 public:
  Commands(std::string ctl, std::string ctl_log, std::string tripline_log,
           std::filesystem::path captures, const Waiter& wait)
      : ctl_(std::move(ctl)),
        ctl_log_(std::move(ctl_log)),
        log_(std::move(tripline_log)),
        captures_(std::move(captures)),
        wait_(wait) {}

  // verb is left, right or capture; false after a line saying why it was not taken.
  bool send(const std::string& verb, const std::string& value = "");
  // A capture of the last frame the source wrote, once tripline has read it: a capture of an
  // earlier one is replaced, a few times at most, so the picture shows where the run ended.
  // None when no capture could be had; capture_error() then says why.
  std::filesystem::path capture(long last_written);
  const std::string& capture_error() const { return capture_error_; }

 private:
  std::filesystem::path capture_once();
  int count_in_log(const std::string& needle) const;

  std::string ctl_, ctl_log_, log_;
  std::filesystem::path captures_;
  const Waiter& wait_;
  std::map<std::string, int> taken_;  // commands our tripline has logged, by text
  std::string capture_error_;
};

}  // namespace demo
