/*
 * Sends commands by running tripline-ctl and then looks for their effect, since its exit status
 * cannot tell which process read them. send waits for the command's line in tripline's log;
 * capture_once builds on it and waits for a new file or a failure line; capture repeats that until
 * the picture is recent enough.
 */
#include "commands.h"

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "child.h"
#include "command.h"
#include "endpoints.h"
#include "file_tail.h"
#include "log_line.h"
#include "run_folder.h"
#include "say.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace demo {

namespace {

// The emulation's line for a capture that did not happen; the rest of the line says why.
bool is_capture_failure(const std::string& line) {
  return line.rfind("board: capture skipped", 0) == 0 ||
         (line.rfind("board: capture of frame", 0) == 0 &&
          line.find(" failed: ") != std::string::npos);
}

}  // namespace

bool Commands::send(const std::string& verb, const std::string& value) {
  std::vector<std::string> argv{ctl_, verb};
  if (!value.empty()) argv.push_back(value);
  plumbing::Child ctl("tripline-ctl", argv, {}, ctl_log_);
  if (!ctl.wait_exit(5s) || ctl.exit_code() != 0) {
    say("tripline-ctl " + verb + " failed (see " + ctl_log_ + ")");
    return false;
  }
  // Must equal the text tripline-ctl sends, or the log line is never found; for a capture, value
  // is empty and the keyword stands alone.
  const std::string text = value + (verb == "left"    ? protocol::kLineLeftKeyword
                                    : verb == "right" ? protocol::kLineRightKeyword
                                                      : protocol::kCaptureKeyword);
  const std::string logged = protocol::command_log_text(text);
  // Counted, not just searched for, because the same text may be sent again: the first needs one
  // line, the second needs two, so an old line cannot confirm a new command.
  if (!wait_.until([&] { return count_in_log(logged) > taken_[text]; }, 5s, 1)) {
    say("tripline did not take \"" + text + "\": another process holds port " +
        std::to_string(protocol::kControlPort) + " (see " + log_ + ")");
    return false;
  }
  ++taken_[text];
  return true;
}

int Commands::count_in_log(const std::string& needle) const {
  std::ifstream log(log_);
  int count = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

fs::path Commands::capture_once() {
  // Counted before sending, or a quick capture would already be in the baseline and never seem
  // new.
  const std::size_t before = captures_in(captures_).size();
  FileTail log(log_);
  log.take();  // only what the capture adds
  if (!send("capture")) {
    capture_error_ = "tripline-ctl capture failed";
    return {};
  }
  std::string board_says;
  const bool done = wait_.until(
      [&] {
        // take_lines hands each line out once, so a failure found in one round is kept in
        // board_says for the test after the wait.
        for (const std::string& line : log.take_lines())
          if (is_capture_failure(line)) board_says = line;
        return captures_in(captures_).size() > before || !board_says.empty();
      },
      15s, 1);
  if (done && board_says.empty()) return captures_in(captures_).back();
  capture_error_ =
      board_says.empty() ? "tripline wrote no capture within 15 s (see " + log_ + ")" : board_says;
  return {};
}

fs::path Commands::capture(long last_written) {
  fs::path picture = capture_once();
  // With last_written 250, a picture of frame 248 is taken again after a second and one of 250
  // ends the loop. After five retries the latest one is kept.
  for (int retry = 0; retry < 5 && !picture.empty() && capture_sequence(picture) < last_written &&
                      interrupts() < 2;
       ++retry) {
    std::this_thread::sleep_for(1s);
    const fs::path newer = capture_once();
    if (newer.empty()) break;
    std::error_code ec;
    // The older picture goes only once a newer one exists, so a failed retry still leaves one to
    // return.
    fs::remove(picture, ec);
    picture = newer;
  }
  return picture;
}

}  // namespace demo
