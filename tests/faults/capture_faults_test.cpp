// Captures into a folder that is missing, cannot be made, is read-only or is full: a finished PNG
// or one log line per capture and no partial file, and the frame loop never waits for either;
// a burst of capture commands while frames flow gives one file per command.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture_name.h"
#include "fault_support.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCaptureFailed = "capture of frame";

class CaptureFaults : public RunningTripline {
 protected:
  void start(const std::string& folder, const std::vector<std::string>& source_args = {}) {
    folder_ = folder;
    ASSERT_NO_FATAL_FAILURE(start_tripline({{"TRIPLINE_CAPTURE_DIR", folder}}, source_args));
    take_footprint();
  }
  int failures() const { return log_count(board_.log, kCaptureFailed); }
  // One capture command that must fail: one more log line, nothing left in the folder.
  void expect_failed_capture(const std::string& why) {
    const int before = failures();
    ASSERT_TRUE(send_command("capture").closed_by_server);
    EXPECT_EQ(failures(), before + 1) << "one log line per failed capture";
    EXPECT_EQ(log_count(board_.log, why), before + 1) << testsupport::read_file(board_.log);
    const FolderContents left = folder_contents(folder_);
    EXPECT_TRUE(left.captures.empty());
    for (const std::string& name : left.others)
      EXPECT_EQ(name, "filler") << "a partial capture was left behind";
    EXPECT_TRUE(frames_.loop_runs()) << "the frame loop stopped";
  }

  std::string folder_;
};

TEST_F(CaptureFaults, MissingFolderIsCreated) {
  ASSERT_NO_FATAL_FAILURE(start(board_.file("not/yet/there")));
  ASSERT_TRUE(send_command("capture").closed_by_server);
  EXPECT_EQ(folder_contents(folder_).captures.size(), 1u);
  EXPECT_TRUE(folder_contents(folder_).others.empty());
  footprint_->check("after a capture into a new folder");
}

TEST_F(CaptureFaults, FolderThatCannotBeMadeLogsEachCapture) {
  std::ofstream(board_.file("plain-file")) << "not a folder";
  ASSERT_NO_FATAL_FAILURE(start(board_.file("plain-file/captures")));
  expect_failed_capture("cannot create folder");
  expect_failed_capture("cannot create folder");
  footprint_->check("after failed captures");
}

TEST_F(CaptureFaults, ReadOnlyFolderLogsEachCapture) {
  const std::string folder = board_.file("read-only");
  TmpfsMount mount(folder, "size=1m", true);
  if (!mount.error().empty()) GTEST_SKIP() << mount.error();
  ASSERT_NO_FATAL_FAILURE(start(folder));
  expect_failed_capture("Read-only file system");
  expect_failed_capture("Read-only file system");
  footprint_->check("after failed captures");
}

// A full disk fails the capture part-way through its write: the partial file must go, and once
// there is room again captures work.
TEST_F(CaptureFaults, FullFolderLeavesNoPartialFileAndRecovers) {
  const std::string folder = board_.file("full");
  TmpfsMount mount(folder, "size=16m", false);
  if (!mount.error().empty()) GTEST_SKIP() << mount.error();
  {
    std::ofstream filler(folder + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  // Leave a little room, so the capture's file is created and its write fails.
  std::filesystem::resize_file(folder + "/filler",
                               std::filesystem::file_size(folder + "/filler") - 16384);
  // Noise makes every PNG far larger than the room left.
  std::ofstream(board_.file("noisy.scene")) << "noise 40\nobject 300 540 6 0\n";
  ASSERT_NO_FATAL_FAILURE(start(folder, {"--scene", board_.file("noisy.scene")}));
  expect_failed_capture("No space left on device");
  expect_failed_capture("No space left on device");
  std::filesystem::remove(folder + "/filler");
  ASSERT_TRUE(send_command("capture").closed_by_server);
  EXPECT_EQ(folder_contents(folder).captures.size(), 1u) << "no capture once there was room again";
  footprint_->check("after captures into a full folder");
}

// Links planted at every name the next capture may take, for the next three seconds, all
// pointing at a file outside the folder: the capture never writes through one. Its temporary
// file is a new name opened O_EXCL | O_NOFOLLOW; the link under its final name is replaced by
// the picture, not followed.
TEST_F(CaptureFaults, LinksPlantedAtTheComingNamesAreNeverFollowed) {
  ASSERT_NO_FATAL_FAILURE(start(board_.captures));
  ASSERT_TRUE(send_command("capture").closed_by_server);  // makes the folder
  source_->kill();  // no more frames: the next capture's frame is the last one read
  std::this_thread::sleep_for(200ms);
  const uint64_t sequence = frames_.now().sequence;
  const std::string victim = board_.file("victim");
  std::ofstream(victim) << "precious";
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int planted = 0;
  for (int ms = 0; ms < 3000; ++ms) {
    timespec at = now;
    at.tv_nsec += long(ms) * 1000000L;
    at.tv_sec += at.tv_nsec / 1000000000L;
    at.tv_nsec %= 1000000000L;
    const std::string name = protocol::capture_file_name(at, sequence);
    // The final name, and the temporary name that captures once used.
    for (const std::string& link : {name, "." + name + ".tmp"})
      planted += ::symlink(victim.c_str(), (board_.captures + "/" + link).c_str()) == 0;
  }
  ASSERT_GT(planted, 5000);
  ASSERT_TRUE(send_command("capture").closed_by_server);
  ASSERT_TRUE(wait_log(board_.log, "captured frame " + std::to_string(sequence), 1, 5s))
      << testsupport::read_file(board_.log);
  EXPECT_TRUE(testsupport::read_file(victim) == "precious") << "the capture wrote through a link";
  int pictures = 0;
  for (const std::string& name : folder_contents(board_.captures).captures) {
    struct stat st {};
    ASSERT_EQ(::lstat((board_.captures + "/" + name).c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) ++pictures;
  }
  EXPECT_EQ(pictures, 2) << "the first capture and the one among the links";
}

// 100 capture commands back to back from twenty clients at once, more than the backlog of 5, while
// the frame loop runs at full rate: one file per command taken, none partial, the loop not held
// up. A connection that waited in a full backlog may reach the server before its command does
// (seconds later, resent); the server then resets it, and the client, told so, sends the
// command again.
TEST_F(CaptureFaults, BurstOfAHundredCapturesWhileFramesFlow) {
  ASSERT_NO_FATAL_FAILURE(start(board_.captures));
  const FrameWatch::Mark before = frames_.now();
  const auto began = Clock::now();
  std::vector<std::thread> clients;
  std::atomic<int> delivered{0};
  for (int c = 0; c < 20; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        for (int attempt = 0; attempt < 5; ++attempt) {
          const Delivery d = send_command("capture", 30s);
          if (d.reset) continue;
          if (d.closed_by_server) ++delivered;
          break;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const FrameWatch::Mark after = frames_.now();
  EXPECT_EQ(delivered.load(), 100);
  EXPECT_EQ(log_count(board_.log, "Socket server got message: capture."), 100);
  const FolderContents contents = folder_contents(board_.captures);
  EXPECT_EQ(contents.captures.size(), 100u) << "a capture was lost or two shared a name";
  EXPECT_TRUE(contents.others.empty()) << "a partial capture was left behind";
  ASSERT_EQ(after.generation, before.generation);
  // 25 frames a second; the loop must keep at least a third of that while captures run.
  EXPECT_GE(double(after.sequence - before.sequence), seconds * 25 / 3)
      << "the frame loop waited for the captures (" << seconds << " s)";
  footprint_->check("after 100 captures");
}

}  // namespace
}  // namespace faults
