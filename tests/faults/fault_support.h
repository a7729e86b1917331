// What the fault tests share: one run's own names on the emulated board, probes of a process's
// descriptors and memory, and a watch on the frames that tripline has taken from the exchange.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_run.h"
#include "box_watch.h"
#include "loopback.h"
#include "proc_sample.h"
#include "process.h"
#include "shared_memory.h"

namespace faults {

using namespace std::chrono_literals;
using testsupport::BoxWatch;
using testsupport::connect_loopback;
using testsupport::Connection;
using testsupport::Delivery;
using testsupport::Env;
using testsupport::kControlPort;
using testsupport::kTelemetryPort;
using testsupport::Process;
using testsupport::send_command;

// A replay script that loops: one record a frame whose centre walks from x 1000 to 1090 in
// steps of 10 and jumps back, so with lines at 100 and 1045 every tenth pass is one crossing.
constexpr int kLeftLine = 100;
constexpr int kRightLine = 1045;
std::string walking_box_script();

// Its own frame exchange, box channel, capture folder and log, so runs never meet; all removed at
// the end.
struct Board : testsupport::BoardRun {
  Board();
  // tripline's environment: the replay detector on walking_box_script(), looping, unless extra
  // says otherwise.
  Env env(const Env& extra = {}) const;
  Process start_tripline(const Env& extra = {}) const;
  // tripline-source, live at fps frames per second (0: flat out), on input (tripline-source's
  // options), by default one object moving over a dark picture.
  Process start_source(double fps = 25, const std::vector<std::string>& input = {}) const;

  std::string replay;
};

// Descriptors and resident memory of a running process, from /proc; -1 when it is gone.
inline int fd_count(pid_t pid) { return plumbing::open_descriptors(pid); }
inline long rss_kb(pid_t pid) { return plumbing::resident_kb(pid); }

// Taken once the process is warm; check() fails the test if descriptors or memory have grown
// since. Descriptors get `settle` to come back (a connection may be in flight), memory a bound
// that a leak of frames or connections exceeds and ordinary heap reuse does not. A failure names
// the descriptors that are new.
class Footprint {
 public:
  explicit Footprint(pid_t pid);
  void check(const std::string& when,
             std::chrono::milliseconds settle = std::chrono::seconds(5)) const;
  int fds() const { return fds_; }

 private:
  pid_t pid_;
  int fds_;
  long rss_kb_;
  std::vector<std::string> targets_;  // what the descriptors pointed at, to name a new one
};

// The consumer's release mark in the exchange: which frame tripline popped last. It advances with
// every pass of the frame loop, whatever the detector finds.
class FrameWatch {
 public:
  explicit FrameWatch(std::string shm);
  struct Mark {
    uint32_t generation = 0;
    uint64_t sequence = 0;
  };
  Mark now();
  // Waits until frames passes have gone by since `since` (counting from 0 in a new producer
  // session).
  bool advanced(const Mark& since, uint64_t frames, std::chrono::milliseconds timeout);
  // The loop goes on: `frames` more passes within timeout from now.
  bool loop_runs(uint64_t frames = 10, std::chrono::milliseconds timeout = 15s);

 private:
  std::string shm_;
  protocol::SharedMapping mapping_;
};

// What a fault suite runs its faults against: one tripline on its own Board, fed by a live
// source, its frame loop watched, and its footprint taken once it is warm.
class RunningTripline : public ::testing::Test {
 protected:
  // Starts the source and tripline (with extra environment) and waits for `frames` passes of
  // the loop. Call it under ASSERT_NO_FATAL_FAILURE.
  void start_tripline(const Env& extra = {}, const std::vector<std::string>& source_input = {},
                      uint64_t frames = 10);
  // The footprint that expect_unharmed compares with: take it once whatever the test wants warm
  // (a first capture, the listening socket) is in place.
  void take_footprint();
  // After each fault: tripline alive, the frame loop going on, no descriptor or memory grown.
  void expect_unharmed(const std::string& when,
                       std::chrono::milliseconds settle = std::chrono::seconds(5));

  Board board_;
  FrameWatch frames_{board_.shm};
  std::unique_ptr<Process> source_, tripline_;
  std::unique_ptr<Footprint> footprint_;
};

// Texts of the log's "Socket server got message: TEXT." lines, in order.
std::vector<std::string> control_texts(const std::string& log);
// Lines of the log (tripline's and the emulation's) that contain needle.
int log_count(const std::string& log, const std::string& needle);
bool wait_log(const std::string& log, const std::string& needle, int count,
              std::chrono::milliseconds timeout);

// Names in a folder: finished captures (*.png) and anything else (a partial or temporary file).
struct FolderContents {
  std::vector<std::string> captures, others;
};
FolderContents folder_contents(const std::string& dir);

// A tmpfs mounted for one test and unmounted at its end. error() says why mounting failed (no
// privilege here, say), and the test skips.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const std::string& options, bool read_only);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string dir_, error_;
  bool mounted_ = false;
};

}  // namespace faults
