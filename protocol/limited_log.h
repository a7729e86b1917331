// Lines about one shared-memory object, limited so that a hostile peer cannot fill a log: a line
// that repeats the last one is not said again, and at most `lines` lines are said in any window
// of `window_ms`; the rest are counted, and once the window is over one line says how many were
// left out, followed by the last of them (so the log's last word on the object is true).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace protocol {

class LimitedLog {
 public:
  using Say = std::function<void(const std::string& line)>;
  // about names the object in the count's line ("frame exchange /tripline-frames").
  explicit LimitedLog(Say say = {}, std::string about = "", int lines = 20,
                      int64_t window_ms = 10000);

  void say(const std::string& text);
  // Says the count (and the last line left out) if a window with lines left out is over; call
  // it now and then, so that a quiet end of an attack is told too.
  void flush();
  // The last line given to say(), said or not.
  const std::string& last() const { return last_; }

 private:
  int64_t now_ms() const;
  Say say_;
  std::string about_, last_;
  int lines_;
  int64_t window_ms_, window_start_ms_ = -1;
  int said_in_window_ = 0, left_out_ = 0;
};

}  // namespace protocol
