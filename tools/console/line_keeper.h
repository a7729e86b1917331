// Sends the console's commands to tripline's control port and keeps the operator's line
// positions: in a state file (written whole), and again at tripline whenever it comes back.
// tripline never answers a command: it reads it once, carries it out, then closes the
// connection. So a command counts as taken when the connection was accepted, the text written
// and the connection then closed by tripline's side (the console reads the end of it).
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
  struct Outcome {
    std::string error;    // not written (or not kept): why; "" when it was
    bool taken = false;   // written, and tripline closed the connection within the wait
    std::string waiting;  // written but not taken: why
  };
  // How long a written command may wait for tripline to take it: a silent client holds
  // tripline's control server for about 2 s, and a capture is written before the close.
  static constexpr std::chrono::milliseconds kTakenWait{4000};

  // lists_flowing tells whether box lists arrived lately: while they do, tripline is up and the
  // port is not probed. taken_wait is how long a written command waits to be taken. Throws
  // std::runtime_error when the state file exists but is unusable.
  LineKeeper(std::string host, uint16_t port, std::string state_path, LineState seed,
             std::function<bool()> lists_flowing,
             std::chrono::milliseconds taken_wait = kTakenWait);
  ~LineKeeper();
  LineKeeper(const LineKeeper&) = delete;
  LineKeeper& operator=(const LineKeeper&) = delete;

  // Sends the command and, once written, keeps the position.
  Outcome place(const LineRequest& request);
  Outcome capture();
  // tripline has come back (its box lists flow again): send the positions again.
  void tripline_back();

  // The positions the operator asked for (kept in the state file)...
  LineState state() const;
  // ...and those that tripline is known to have taken since it last came back.
  LineState applied() const;
  bool control_answers() const;

 private:
  // An empty text only probes the port: the connection is closed at once. The caller holds
  // send_mutex_.
  Outcome send(const std::string& text);
  void set_applied(Line line, const std::optional<int32_t>& position);
  // Sends the kept positions; with none kept, a probe only checks that the port answers.
  bool resend(bool probe);
  void run();

  const std::string host_;
  const uint16_t port_;
  const std::string state_path_;
  const std::function<bool()> lists_flowing_;
  const std::chrono::milliseconds taken_wait_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  LineState state_;
  LineState applied_;
  bool answers_ = true;
  bool resend_wanted_ = true;  // at start: tripline may have restarted while we were away
  bool stop_ = false;
  // One command at a time, in the order asked; a placement holds it until its position is kept,
  // a resend while it reads the positions and sends them.
  std::mutex send_mutex_;
  std::thread thread_;
};

}  // namespace console
