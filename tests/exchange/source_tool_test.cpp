// tripline-source refuses bad input with a non-zero status and one line, and writes no exchange.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "process.h"

namespace {

using namespace std::chrono_literals;

// Both tests run tripline-source as a child process with its output sent to a file, then judge it
// by exit status and text. The shared memory names carry the process id and differ between the
// tests, so runs side by side do not meet on one exchange.
TEST(SourceTool, BadInputExitsNonZeroWithOneLine) {
  const std::string dir = testsupport::make_temp_dir("source");
  std::ofstream(dir + "/notes.txt") << "not a video\n";
  std::ofstream(dir + "/bad.scene") << "object 1 2\n";
  const std::string shm = "/tripline-source-test-" + std::to_string(::getpid());
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--video", dir + "/missing.mp4"},
      {"--video", dir + "/notes.txt"},
      {"--scene", dir + "/missing.scene"},
      {"--scene", dir + "/bad.scene"},
      {"--object", "1,2,3"},
      {"--random", "0"},
      {"--pattern", "--fps", "-1"},
      {"--pattern", "--video", dir + "/notes.txt"},
      {"--camera", dir + "/notes.txt"},
      {"--pattern", "--shm-group", "no-such-group-here"},
  };
  // Every case uses the same exchange name, so the single check after the loop covers them all.
  for (const auto& args : cases) {
    std::vector<std::string> argv = {"tripline-source", "--shm", shm};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    const std::string out = dir + "/out.txt";
    // Text left by the previous case must not count towards this one's single line.
    std::filesystem::remove(out);
    testsupport::Process p(argv, {}, out);
    const auto status = p.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << shown;
    // The status is the raw wait status: a child killed by a signal also gives a non-zero value,
    // so WIFEXITED keeps a crash from passing as a refusal.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << shown;
    const std::string text = testsupport::read_file(out);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << shown << ": " << text;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("tripline-source: ", 0), 0u) << shown << ": " << text;
  }
  // Linux shows POSIX shared memory objects under /dev/shm; this must come before the unlink,
  // which would hide a leftover.
  EXPECT_FALSE(std::filesystem::exists("/dev/shm" + shm)) << "an input error created the exchange";
  ::shm_unlink(shm.c_str());
  std::filesystem::remove_all(dir);
}

// A frame count ends the run with the summary line and status 0.
TEST(SourceTool, FrameCountEndsWithSummary) {
  const std::string dir = testsupport::make_temp_dir("source");
  const std::string shm = "/tripline-source-count-" + std::to_string(::getpid());
  // Objects with four and with six numbers are both accepted here, while three are refused above.
  testsupport::Process p({"tripline-source", "--shm", shm, "--object", "100,500,5,0", "--object",
                          "900,500,-5,0,60,120", "--frames", "5", "--fps", "0"},
                         {}, dir + "/out.txt");
  const auto status = p.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << testsupport::read_file(dir + "/out.txt");
  EXPECT_EQ(testsupport::count_lines_with(dir + "/out.txt", "wrote 5 frames to " + shm), 1);
  ::shm_unlink(shm.c_str());
  std::filesystem::remove_all(dir);
}

}  // namespace
