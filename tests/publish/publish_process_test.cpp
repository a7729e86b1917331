// ret_write in this process is the writer; tripline-boxes runs as a real reader process.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <numeric>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "box_channel.h"
#include "platform.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// ret_write opens its channel once per process, so every test of this process shares one name.
const std::string& channel() {
  // The initialiser runs once, on the first call: it removes any leftover object of this name,
  // then sets the environment variable. That has to happen before the first ret_write of the
  // process, which is why SetUp calls channel() ahead of it.
  static const std::string name = [] {
    std::string n = "/tripline-boxes-ptest-" + std::to_string(getpid());
    shm_unlink(n.c_str());
    setenv("TRIPLINE_BOXES_SHM", n.c_str(), 1);
    return n;
  }();
  return name;
}

// Removes the shared channel only after the last test. Unlinking it between tests would leave
// ret_write on an object without a name, which a newly started reader could not find.
struct Cleanup : ::testing::Environment {
  void TearDown() override { shm_unlink(channel().c_str()); }
};
// The initialiser registers the environment before main runs the tests; GoogleTest then owns the
// object and deletes it.
const auto* const cleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

// Parses one JSON object per line. A half-written line makes parse throw, so the tests call this
// only once the reader has exited.
std::vector<nlohmann::json> json_lines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::make_temp_dir("publish");
    json_ = dir_ + "/boxes.jsonl";
    log_ = dir_ + "/reader.log";
    channel();
    ret_write({0, 0, 1, 1});  // the channel exists before any reader starts
  }
  // Returns once the reader's log says it is reading. A reader starts after the newest list, so
  // anything published before that point would be missed. The check is an EXPECT because an ASSERT
  // cannot be used in a function that returns a value.
  Process start_reader(std::vector<std::string> extra) {
    std::vector<std::string> argv{"tripline-boxes", "--shm", channel(), "--output", json_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Process reader(argv, {}, log_);
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return testsupport::count_lines_with(log_, "reading box lists") == 1; }, 10s))
        << testsupport::read_file(log_);
    return reader;
  }
  // False also when the reader is still running after 20 seconds or was ended by a signal, so a
  // crash never passes for an exit code.
  bool exits_with(Process& p, int code) {
    const auto status = p.wait_exit(20s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
  }

  std::string dir_;
  std::string json_;
  std::string log_;
};

TEST_F(Publish, AReaderThatStartsLateGetsTheListsFromThenOnWithNoLossReported) {
  // These ten lists come before the reader: they must neither use up its count of three nor show
  // up as lost.
  for (int i = 0; i < 10; ++i) ret_write({i, i, i, i});
  Process reader = start_reader({"--count", "3", "--timeout", testsupport::scaled_seconds(30)});
  ret_write({100, 200, 300, 400});
  ret_write({1, 2, 3, 4, 5, 6, 7, 8});
  ret_write({9, 9, 9, 9});
  ASSERT_TRUE(exits_with(reader, 0)) << testsupport::read_file(log_);
  const auto lines = json_lines(json_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["boxes"], nlohmann::json::parse("[[100,200,300,400]]"));
  EXPECT_EQ(lines[1]["boxes"], nlohmann::json::parse("[[1,2,3,4],[5,6,7,8]]"));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i]["lost"], 0);
    if (i) {
      EXPECT_EQ(lines[i]["list"].get<uint64_t>(), lines[i - 1]["list"].get<uint64_t>() + 1);
    }
  }
  EXPECT_EQ(testsupport::count_lines_with(log_, "3 lists, 0 lost"), 1);
}

TEST_F(Publish, TenThousandBoxesInOneListArriveWhole) {
  Process reader = start_reader({"--count", "1", "--timeout", testsupport::scaled_seconds(30)});
  std::vector<int> boxes;
  for (int b = 0; b < 10000; ++b)
    boxes.insert(boxes.end(), {b % 1900, b % 1000, b % 1900 + 20, b % 1000 + 80});
  ret_write(boxes);
  ASSERT_TRUE(exits_with(reader, 0)) << testsupport::read_file(log_);
  const auto lines = json_lines(json_);
  ASSERT_EQ(lines.size(), 1u);
  const auto& got = lines[0]["boxes"];
  ASSERT_EQ(got.size(), 10000u);
  EXPECT_EQ(got[0], nlohmann::json::parse("[0,0,20,80]"));
  // Box 9999 by the formula above: 9999 % 1900 = 499 and 9999 % 1000 = 999, then 499 + 20 = 519
  // and 999 + 80 = 1079.
  EXPECT_EQ(got[9999], nlohmann::json::parse("[499,999,519,1079]"));
}

TEST_F(Publish, AStoppedReaderNeitherBlocksTheWriterNorGetsTornListsAndCountsTheLoss) {
  Process reader = start_reader({});
  reader.signal(SIGSTOP);
  // Twice the ring's worth while the reader cannot run: ret_write must return every time.
  std::vector<int> big(40000);
  // One list is 40,000 values of 4 bytes, 160,000 bytes, so this many lists overwrite what the
  // stopped reader had yet to read.
  const int lists = int(2 * protocol::kBoxRingBytes / (big.size() * 4));
  for (int i = 0; i < lists; ++i) {
    std::fill(big.begin(), big.end(), i);
    ret_write(big);
  }
  reader.signal(SIGCONT);
  // An overrun reader goes on at the newest list, so it may skip a marker published right away:
  // repeat the marker until one comes through.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        ret_write({1, 2, 3, 4});
        return testsupport::count_lines_with(json_, "[[1,2,3,4]]") >= 1;
      },
      20s))
      << testsupport::read_file(log_);
  // Started without --count, the reader is ended by a signal, and must still exit with 0. Waiting
  // for that exit also means the output file is complete before it is parsed.
  reader.signal(SIGTERM);
  ASSERT_TRUE(exits_with(reader, 0));

  const auto lines = json_lines(json_);
  uint64_t lost = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    lost += lines[i]["lost"].get<uint64_t>();
    if (i) {
      // The reported loss must explain the jump in numbering exactly: after list 5, a line with
      // lost 3 has to be list 9. The first line has no predecessor to compare with.
      EXPECT_EQ(lines[i]["list"].get<uint64_t>(),
                lines[i - 1]["list"].get<uint64_t>() + 1 + lines[i]["lost"].get<uint64_t>());
    }
    // Each list holds one value throughout: a torn copy would mix two.
    const auto& boxes = lines[i]["boxes"];
    // The one-box lists have no box 9999, so only the big ones are compared, by the first and the
    // last of their 40,000 values.
    if (boxes.size() == 10000u) {
      EXPECT_EQ(boxes[0][0], boxes[9999][3]) << "list " << i;
    }
  }
  // Without a loss the reader was never overrun, and the checks above would have proved nothing
  // about it.
  EXPECT_GT(lost, 0u);
  EXPECT_GE(testsupport::count_lines_with(log_, "lost "), 1);
}

TEST(PublishTool, WaitsForAChannelThatIsNotThereYet) {
  const std::string name = "/tripline-boxes-wait-" + std::to_string(getpid());
  shm_unlink(name.c_str());
  const std::string dir = testsupport::make_temp_dir("wait");
  Process reader({"tripline-boxes", "--shm", name, "--count", "2", "--timeout",
                  testsupport::scaled_seconds(30), "--output", dir + "/out.jsonl"},
                 {}, dir + "/log");
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::count_lines_with(dir + "/log", "waiting for") == 1; }, 10s));
  std::string error;
  // Opens a writer directly, because ret_write is already tied to the other tests' name for the
  // whole process.
  auto writer = protocol::BoxWriter::open(name, &error);
  ASSERT_TRUE(writer) << error;
  // The reader must be attached before the two lists go out; had it opened the channel after them,
  // it would start behind them and wait for its count until the timeout.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::count_lines_with(dir + "/log", "reading box lists") == 1; }, 10s));
  const int32_t box[4] = {1, 2, 3, 4};
  writer->publish(5, 6, box, 4);
  writer->publish(6, 7, box, 4);
  const auto status = reader.wait_exit(20s);
  // Comes before the ASSERT, which leaves the test on failure and would skip the removal.
  shm_unlink(name.c_str());
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(testsupport::count_lines_with(dir + "/out.jsonl", "\"boxes\":[[1,2,3,4]]"), 2);
}

TEST(PublishTool, BadInputExitsNonZeroWithOneLine) {
  const std::string dir = testsupport::make_temp_dir("bad");
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  };
  for (const Case& c :
       {Case{{"--shm", "/a/b"}, "not a shared-memory name"},
        Case{{"--output", dir + "/missing/x.jsonl"}, "cannot open"},
        Case{{"--count", "-3"}, "count"},
        Case{{"--shm-group", "no-such-group-here"}, "is neither a group name"},
        Case{{"--shm", "/tripline-boxes-none", "--count", "1", "--timeout", "0.2"}, "timed out"}}) {
    // The expected text doubles as the log's file name, giving each case its own log; it must
    // therefore contain no slash.
    const std::string log = dir + "/" + c.expected + ".log";
    std::vector<std::string> argv{"tripline-boxes"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, {}, log);
    const auto status = p.wait_exit(20s);
    // A process killed by a signal or still running fails here, so only a deliberate exit counts
    // as a refusal.
    ASSERT_TRUE(status && WIFEXITED(*status)) << c.expected;
    EXPECT_NE(WEXITSTATUS(*status), 0) << c.expected;
    EXPECT_GE(testsupport::count_lines_with(log, c.expected), 1) << testsupport::read_file(log);
  }
}

}  // namespace
