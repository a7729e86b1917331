/*
 * Passes lines on to a sink and holds back repeats and floods. No timer runs here: a window's end
 * is noticed only when say() or flush() is next called.
 */
#include "limited_log.h"

#include <chrono>

namespace protocol {

LimitedLog::LimitedLog(Say say, std::string about, int lines, int64_t window_ms)
    : say_(std::move(say)), about_(std::move(about)), lines_(lines), window_ms_(window_ms) {}

int64_t LimitedLog::now_ms() const {
  using namespace std::chrono;
  // A steady clock, so setting the system's time neither stretches nor cuts a window.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void LimitedLog::flush() {
  if (left_out_ == 0 || now_ms() - window_start_ms_ < window_ms_) return;
  if (say_) {
    const std::string window = window_ms_ % 1000 == 0 ? std::to_string(window_ms_ / 1000) + " s"
                                                      : std::to_string(window_ms_) + " ms";
    say_(std::to_string(left_out_) + " more lines about " + about_ + " left out in " + window +
         "; the last:");
    say_(last_);
  }
  window_start_ms_ = now_ms();
  // The report counts as one line of the new window: with the default of 20, 19 more fit.
  said_in_window_ = 1;
  left_out_ = 0;
}

void LimitedLog::say(const std::string& text) {
  // Comes before last_ changes, or the report would quote the new text instead of the line left
  // out.
  flush();
  if (text == last_) return;
  last_ = text;
  const int64_t now = now_ms();
  if (window_start_ms_ < 0 || now - window_start_ms_ >= window_ms_) {
    window_start_ms_ = now;
    said_in_window_ = 0;
  }
  if (said_in_window_ >= lines_) {
    ++left_out_;
    return;
  }
  ++said_in_window_;
  if (say_) say_(text);
}

}  // namespace protocol
