// The what-if counter at the lines in force gives exactly what tripline reported for the same
// lists: tripline-demo runs the real processes (the synthetic scene with the motion detector, or
// with TRIPLINE_REPLAY_VIDEO the sample video with the nn detector), writes the box record, and
// its receiver keeps the reports. On the video the reference tracker comes close to a count made
// by hand from the frames at x = 640 (15 people leftwards, 9 rightwards), where the counter
// finds 1 and 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "process.h"
#include "record_file.h"
#include "report_record.h"
#include "track_crossings.h"
#include "whatif_counter.h"

using namespace std::chrono_literals;

namespace {

int64_t reported_crossings(const std::string& jsonl, int* reports) {
  std::ifstream in(jsonl);
  std::string line;
  int64_t total = 0;
  *reports = 0;
  while (std::getline(in, line))
    if (const auto report = protocol::parse_report_line(line, nullptr)) {
      total += report->count;
      ++*reports;
    }
  return total;
}

struct DemoRun {
  protocol::BoxRecord record;
  int64_t reported = 0;
};

DemoRun run_demo(const std::vector<std::string>& mode, std::chrono::seconds limit) {
  const std::string out = testsupport::make_temp_dir("replay") + "/run";
  std::vector<std::string> argv{"tripline-demo", "--out", out, "--console-port", "0"};
  argv.insert(argv.end(), mode.begin(), mode.end());
  // tripline inherits it: the nn detector on two threads, as ctest gives this test two slots.
  testsupport::Process demo(argv, {{"TRIPLINE_NN_THREADS", "2"}}, out + ".log");
  const auto status = demo.wait_exit(limit);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << testsupport::read_file(out + ".log");
  DemoRun run;
  const recordfile::Loaded loaded = recordfile::load(out + "/boxes.record");
  EXPECT_TRUE(loaded.opened && loaded.error.empty()) << loaded.error;
  run.record = loaded.record;
  int reports = 0;
  run.reported = reported_crossings(out + "/reports.jsonl", &reports);
  EXPECT_GT(reports, 0);
  // The demo closes the last report window, so every crossing was reported.
  EXPECT_EQ(testsupport::count_lines_with(out + ".log", "last window was not reported"), 0);
  std::filesystem::remove_all(std::filesystem::path(out).parent_path());
  return run;
}

int64_t replayed(const protocol::BoxRecord& record) {
  EXPECT_FALSE(record.lines.empty());
  if (record.lines.empty()) return -1;
  const lines::CounterInput input = lines::counter_input(record);
  EXPECT_EQ(input.lost, 0u);
  return lines::replay_count(input, record.lines.back().left, record.lines.back().right);
}

TEST(RecordReplay, CountsWhatTriplineReportedOnTheSyntheticScene) {
#ifdef TRIPLINE_UNDER_SANITIZER
  // The run lasts its seconds, and a slowed tripline takes fewer frames in them: they come
  // slower and for longer (the scene moves by frames, so it is the same walk).
  const DemoRun run = run_demo({"--synthetic", "--fps", "5", "--duration", "60"}, 160s);
#else
  const DemoRun run = run_demo({"--synthetic", "--duration", "12"}, 90s);
#endif
  ASSERT_GT(run.record.lists.size(), 100u);
  EXPECT_EQ(replayed(run.record), run.reported);
  EXPECT_GT(run.reported, 0);
}

TEST(RecordReplay, CountsWhatTriplineReportedOnTheVideoWithTheNnDetector) {
  const char* cache = std::getenv("HOME");
  const std::string root = cache ? std::string(cache) + "/.cache/tripline" : "";
  const std::string video = root + "/samples/vtest.avi", model = root + "/model/centernet.onnx";
  if (!std::filesystem::exists(video) || !std::filesystem::exists(model))
    GTEST_SKIP() << "no sample video or model in " << root;
#ifdef TRIPLINE_UNDER_SANITIZER
  GTEST_SKIP() << "the whole video under " TRIPLINE_UNDER_SANITIZER
                  " takes minutes; the plain build runs it";
#endif
  const DemoRun run = run_demo({"--video", video, "--model", model}, 200s);
  ASSERT_GT(run.record.lists.size(), 500u);
  EXPECT_EQ(replayed(run.record), run.reported);

  const lines::TrackPaths paths = lines::track_paths(run.record);
  const lines::ReferenceCounts at = lines::reference_counts(paths, {640});
  const lines::Sweep counted = lines::sweep(lines::counter_input(run.record), 640);
  std::printf(
      "at x = 640: leftwards counter %lld, reference %lld (by hand 15); rightwards "
      "counter %lld, reference %lld (by hand 9)\n",
      (long long)counted.left[1], (long long)at.leftwards[0], (long long)counted.right[1],
      (long long)at.rightwards[0]);
  EXPECT_NEAR(double(at.leftwards[0]), 15, 3);
  EXPECT_NEAR(double(at.rightwards[0]), 9, 3);
  EXPECT_LT(counted.left[1] + counted.right[1], 6);
}

}  // namespace
