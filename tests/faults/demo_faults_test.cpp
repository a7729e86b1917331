// tripline-demo must not report success when the run did not happen: a detector that failed to
// load, a frame source that failed, or a capture that could not be written each end the demo with
// exit status 1 and, as its last line on standard error, one line saying why.
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "fault_support.h"

namespace faults {
namespace {

// The last line the demo wrote on standard error (its own lines start "tripline-demo: ").
std::string last_demo_line(const std::string& output) {
  std::ifstream in(output);
  std::string last;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("tripline-demo: ", 0) == 0) last = line;
  return last;
}

// A short video that OpenCV reads back: grey frames with a bright square moving across.
std::string write_video(const std::string& path) {
  cv::VideoWriter out(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, {320, 180});
  if (!out.isOpened()) return "cannot write a video here";
  for (int i = 0; i < 20; ++i) {
    cv::Mat frame(180, 320, CV_8UC3, cv::Scalar(60, 60, 60));
    frame(cv::Rect(10 + 10 * i, 60, 40, 60)).setTo(cv::Scalar(220, 220, 220));
    out.write(frame);
  }
  return "";
}

struct DemoRun {
  int status = -1;  // exit status, -1 when it did not end in time
  std::string last_line, output;
};

DemoRun run_demo(const Board& board, const std::vector<std::string>& options) {
  DemoRun run;
  run.output = board.file("demo.out");
  // No console: it is not what these runs are about, and its port is not the tests' to take.
  std::vector<std::string> argv{"tripline-demo", "--out", board.file("run"), "--console-port", "0"};
  argv.insert(argv.end(), options.begin(), options.end());
  Process demo(argv, {}, run.output);
  const auto status = demo.wait_exit(90s);
  if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  run.last_line = last_demo_line(run.output);
  return run;
}

TEST(DemoFaults, DetectorThatFailsToLoadFailsTheRun) {
  Board board;
  const std::string video = board.file("walk.avi");
  const std::string cannot = write_video(video);
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  const std::string model = board.file("model.onnx");
  std::ofstream(model) << "not a model";
  const DemoRun run = run_demo(board, {"--video", video, "--model", model});
  EXPECT_EQ(run.status, 1) << testsupport::read_file(run.output);
  EXPECT_EQ(run.last_line.rfind("tripline-demo: tripline's detector failed to load: nn detector: "
                                "cannot use the model " +
                                    model,
                                0),
            0u)
      << run.last_line;
}

TEST(DemoFaults, FrameSourceThatFailsFailsTheRun) {
  Board board;
  const std::string video = board.file("garbage.avi");
  std::ofstream(video) << std::string(5000, 'x');
  const DemoRun run = run_demo(board, {"--video", video});
  EXPECT_EQ(run.status, 1) << testsupport::read_file(run.output);
  EXPECT_EQ(run.last_line.rfind("tripline-demo: the frame source failed with status 1", 0), 0u)
      << run.last_line;
}

// The output folder on a tmpfs with room for the logs and none for a 1920 x 1080 PNG.
TEST(DemoFaults, CaptureThatCannotBeWrittenFailsTheRun) {
  Board board;
  TmpfsMount mount(board.file("run"), "size=256k", false);
  if (!mount.error().empty()) GTEST_SKIP() << mount.error();
  const DemoRun run = run_demo(board, {"--synthetic", "--duration", "2"});
  EXPECT_EQ(run.status, 1) << testsupport::read_file(run.output);
  EXPECT_EQ(run.last_line.rfind("tripline-demo: the capture failed: board: capture of frame ", 0),
            0u)
      << run.last_line;
  EXPECT_NE(run.last_line.find("No space left on device"), std::string::npos) << run.last_line;
}

}  // namespace
}  // namespace faults
