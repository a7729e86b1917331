// Sends the console's commands to tripline's control port and keeps the operator's line
// positions: in a state file (written whole), and again at tripline whenever it comes back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "console_logic.h"

namespace console {

class LineKeeper {
 public:
  // lists_flowing tells whether box lists arrived lately: while they do, tripline is up and the
  // port is not probed. Throws std::runtime_error when the state file exists but is unusable.
  LineKeeper(std::string host, uint16_t port, std::string state_path, LineState seed,
             std::function<bool()> lists_flowing);
  ~LineKeeper();
  LineKeeper(const LineKeeper&) = delete;
  LineKeeper& operator=(const LineKeeper&) = delete;

  // Sends the command and, once sent, keeps the position. "" or why it failed.
  std::string place(const LineRequest& request);
  std::string capture();
  // tripline has come back (its box lists flow again): send the positions again.
  void tripline_back();

  LineState state() const;
  bool control_answers() const;

 private:
  std::string send(const std::string& text);
  // Sends the kept positions; with none kept, a probe only checks that the port answers.
  bool resend(bool probe);
  void run();

  const std::string host_;
  const uint16_t port_;
  const std::string state_path_;
  const std::function<bool()> lists_flowing_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  LineState state_;
  bool answers_ = true;
  bool resend_wanted_ = true;  // at start: tripline may have restarted while we were away
  bool stop_ = false;
  std::mutex send_mutex_;  // one command at a time, in the order asked
  std::thread thread_;
};

}  // namespace console
