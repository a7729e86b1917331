// A hostile peer on the shared memory while frames and lists flow: an object shrunk and regrown
// again and again, one write of each field of each layout, random scribbles, forged box records.
// Nothing may die of it (tripline, tripline-source, tripline-boxes, the console, the tests' own
// readers), and frames and lists flow again within a second or two of the last write.
//
// Each loop runs TRIPLINE_HOSTILE_SECONDS (2 unless set; 60 for the long runs by hand:
//   TRIPLINE_HOSTILE_SECONDS=60 ctest -R HostileShm --output-on-failure
// ) and prints what it measured.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "box_channel.h"
#include "exchange_layout.h"
#include "fault_support.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds hostile_duration() {
  const char* text = std::getenv("TRIPLINE_HOSTILE_SECONDS");
  const long seconds = text && *text ? std::strtol(text, nullptr, 10) : 2;
  return std::chrono::milliseconds(std::clamp(seconds, 1L, 3600L) * 1000);
}

long long ms(Clock::duration d) {
  return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string exit_text(const std::optional<int>& status) {
  if (!status) return "running";
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "exit status " + std::to_string(WEXITSTATUS(*status));
}

constexpr std::size_t kBoxBytes = protocol::kBoxHeaderBytes + protocol::kBoxRingBytes;
const std::size_t kExchangeBytes = protocol::standard_geometry().total_bytes;

// One 8-byte word of the object under name, written as another process would; false if there is
// no such object (it is being made anew).
bool write_word(const std::string& name, std::size_t offset, uint64_t value) {
  const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) return false;
  const bool written = ::pwrite(fd, &value, sizeof value, off_t(offset)) == sizeof value;
  ::close(fd);
  return written;
}

class HostileShm : public ::testing::Test {
 protected:
  // tripline on a live (or lossless) source of fps frames a second, and the test's own reader
  // of its lists.
  void start(bool lossless = false, double fps = 25) {
    boxes_ = std::make_unique<BoxWatch>(board_.boxes);
    std::vector<std::string> input;
    if (lossless) input = {"--object", "300,540,6,0", "--lossless"};
    source_ = std::make_unique<Process>(board_.start_source(fps, input));
    tripline_ = std::make_unique<Process>(board_.start_tripline());
    ASSERT_TRUE(frames_.loop_runs(10)) << "tripline does not read frames";
    ASSERT_TRUE(boxes_->wait_for(10, 10s)) << "no box lists";
  }
  // tripline-boxes and the console, reading its lists.
  void start_readers() {
    printer_ =
        std::make_unique<Process>(std::vector<std::string>{"tripline-boxes", "--shm", board_.boxes,
                                                           "-o", board_.file("boxes.jsonl")},
                                  Env{}, board_.file("boxes.log"));
    console_ = std::make_unique<Process>(
        std::vector<std::string>{"tripline-console", "--port", "8786", "--state",
                                 board_.file("state/lines.json"), "--captures", board_.captures,
                                 "--reports", board_.file("reports.jsonl"), "--boxes",
                                 board_.boxes},
        Env{}, board_.file("console.log"));
    // Both reading before any harm is done: a reader that starts on a name holding no channel
    // is told so and refuses it, which is another matter.
    ASSERT_TRUE(wait_log(board_.file("boxes.log"), "reading box lists", 1, 10s))
        << testsupport::read_file(board_.file("boxes.log"));
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return testsupport::connect_loopback(8786, 100ms).open(); }, 10s))
        << testsupport::read_file(board_.file("console.log"));
  }
  // Every process we started is alive.
  void expect_alive(const std::string& when) {
    for (auto* p : {&source_, &tripline_, &printer_, &console_}) {
      if (*p) {
        EXPECT_TRUE((*p)->running())
            << when << ": " << (*p)->name() << " " << exit_text((*p)->wait_exit(0ms)) << "\n"
            << testsupport::read_file(board_.file("boxes.log"));
      }
    }
  }
  // Frames and lists flow again: how long that took, or none.
  std::optional<Clock::duration> resumed(std::chrono::milliseconds within) {
    const auto began = Clock::now();
    const std::size_t lists = boxes_->poll().size();
    if (!frames_.loop_runs(5, within)) return std::nullopt;
    if (!boxes_->wait_for(lists + 5, within)) return std::nullopt;
    return Clock::now() - began;
  }

  Board board_;
  FrameWatch frames_{board_.shm};
  std::unique_ptr<BoxWatch> boxes_;
  std::unique_ptr<Process> source_, tripline_, printer_, console_;
};

struct Shrinkable {
  const char* name;
  std::string Board::*object;
  std::size_t size;
};

class ShrinkLoop : public HostileShm, public ::testing::WithParamInterface<Shrinkable> {};

// Shrunk to one page and regrown every few milliseconds, by name, so whatever object is under
// the name (a new one too) gets it. Every reader and writer of it must live through it.
TEST_P(ShrinkLoop, KillsNothingAndFramesAndListsResume) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(start_readers());
  const Footprint footprint(tripline_->pid());
  const std::string name = board_.*GetParam().object;
  const std::size_t size = GetParam().size;
  std::mt19937 random(7);
  int shrinks = 0;
  const auto until = Clock::now() + hostile_duration();
  while (Clock::now() < until) {
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    if (fd >= 0) {
      if (::ftruncate(fd, 4096) == 0) ++shrinks;
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      if (::ftruncate(fd, off_t(size)) != 0) ADD_FAILURE() << "regrow: " << std::strerror(errno);
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 4000));
  }
  expect_alive("right after the loop");
  const auto took = resumed(5s);
  ASSERT_TRUE(took) << "frames or lists did not resume\n" << testsupport::read_file(board_.log);
  expect_alive("once frames flow again");
  EXPECT_GE(log_count(board_.log, "shrunk"), 1) << testsupport::read_file(board_.log);
  std::printf("%s: %d shrinks in %lld ms; frames and lists resumed %lld ms after the last\n",
              GetParam().name, shrinks, (long long)hostile_duration().count(), ms(*took));
  footprint.check("after the shrinks");
}

INSTANTIATE_TEST_SUITE_P(Objects, ShrinkLoop,
                         ::testing::Values(Shrinkable{"FrameExchange", &Board::shm, kExchangeBytes},
                                           Shrinkable{"BoxChannel", &Board::boxes, kBoxBytes}),
                         [](const ::testing::TestParamInfo<Shrinkable>& p) {
                           return std::string(p.param.name);
                         });

// The words a peer can write: every 8-byte word of the exchange's header up to its last field and
// of its slot table, and of the box channel's header.
std::vector<std::size_t> exchange_words() {
  std::vector<std::size_t> words;
  for (std::size_t at = 0; at < sizeof(protocol::ExchangeHeader); at += 8) words.push_back(at);
  const protocol::ExchangeGeometry g = protocol::standard_geometry();
  for (uint32_t i = 0; i < protocol::kSlotCount; ++i)
    for (std::size_t at : {0, 8})
      words.push_back(g.slot_table + i * sizeof(protocol::SlotHeader) + at);
  return words;
}

class OneWrite : public HostileShm, public ::testing::WithParamInterface<bool> {};

// One write of all ones or all zeros into one field at a time, frames flowing: each may cost
// frames while it lasts, and frames and lists resume within two seconds. Lossless is the mode in
// which a lost release once left producer and consumer waiting on each other for good.
TEST_P(OneWrite, OfEachFieldResumesWithinTwoSeconds) {
  const bool lossless = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(lossless, 100));  // 100 frames a second: each check is short
  struct Target {
    std::string name;
    std::vector<std::size_t> words;
  };
  std::vector<Target> targets{{board_.shm, exchange_words()}};
  std::vector<std::size_t> box_words;
  for (std::size_t at = 0; at < 64; at += 8) box_words.push_back(at);
  if (!lossless) targets.push_back({board_.boxes, box_words});  // the channel has no modes
  Clock::duration slowest{};
  std::string slowest_case;
  for (const Target& target : targets) {
    for (const std::size_t offset : target.words) {
      for (const uint64_t value : {~uint64_t(0), uint64_t(0)}) {
        const std::string what =
            target.name + " at " + std::to_string(offset) + " = " + (value ? "ones" : "zeros");
        ASSERT_TRUE(write_word(target.name, offset, value)) << what;
        const auto took = resumed(2s);
        ASSERT_TRUE(took) << what << ": nothing resumed within 2 s\n"
                          << testsupport::read_file(board_.log);
        if (*took > slowest) {
          slowest = *took;
          slowest_case = what;
        }
      }
    }
  }
  expect_alive("after the writes");
  std::printf("%s: slowest resumption %lld ms (%s)\n", lossless ? "lossless" : "live", ms(slowest),
              slowest_case.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, OneWrite, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "Lossless" : "Live");
                         });

// Random words at random moments into the exchange's header and slot table and the channel's
// header, live: frames may stop only for a few frame intervals while it lasts.
TEST_F(HostileShm, RandomScribblesInLiveModeCostAFewFrameIntervals) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(start_readers());
  const std::vector<std::size_t> words = exchange_words();
  std::mt19937_64 random(3);
  std::atomic<bool> done{false};
  std::thread scribbler([&] {
    while (!done.load()) {
      const uint64_t choice = random();
      const uint64_t value = choice % 3 == 0 ? 0 : choice % 3 == 1 ? ~uint64_t(0) : random();
      if (random() % 4 == 0)
        write_word(board_.boxes, (random() % 8) * 8, value);
      else
        write_word(board_.shm, words[random() % words.size()], value);
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 45));
    }
  });
  // The longest wait between two lists: one list for each frame tripline takes.
  Clock::duration longest{};
  std::size_t lists = boxes_->poll().size();
  auto last = Clock::now();
  const auto until = last + hostile_duration();
  while (Clock::now() < until) {
    boxes_->wait_for(lists + 1, 100ms);
    const std::size_t now_lists = boxes_->poll().size();
    if (now_lists > lists) {
      longest = std::max(longest, Clock::now() - last);
      last = Clock::now();
      lists = now_lists;
    }
  }
  longest = std::max(longest, Clock::now() - last);
  done.store(true);
  scribbler.join();
  expect_alive("after the scribbles");
  ASSERT_TRUE(resumed(2s)) << testsupport::read_file(board_.log);
  std::printf("longest pause between two frames while scribbled on: %lld ms\n", ms(longest));
  // Twelve frame intervals at 25 frames a second.
  EXPECT_LT(longest, testsupport::scaled(480ms)) << testsupport::read_file(board_.log);
}

// A writer of our own user, but hostile, publishes well-formed lists whose boxes lie far outside
// the picture: readers drop them by the one rule and count them, and show the boxes that are in.
TEST_F(HostileShm, ForgedRecordsAreNeverShownAsTheyAre) {
  std::string error;
  auto forger = protocol::BoxWriter::open(board_.boxes, &error);
  ASSERT_TRUE(forger) << error;
  Process printer({"tripline-boxes", "--shm", board_.boxes, "-n", "3", "-t",
                   testsupport::scaled_seconds(10), "-o", board_.file("boxes.jsonl")},
                  {}, board_.file("boxes.log"));
  ASSERT_TRUE(wait_log(board_.file("boxes.log"), "reading box lists", 1, 5s));
  const std::vector<std::vector<int32_t>> lists{
      {-100000, -5, 99999, 2147483647, 10, 20, 30, 40},  // far out, then one that is in
      {1900, 1000, 1920, 1080, 50, 60, 40, 70, 7},       // on the edges; x2 < x1; a stray value
      {0, 0, 1921, 10, 0, 0, 10, 1081}};
  for (const auto& values : lists) ASSERT_TRUE(forger->publish(1, 2, values.data(), values.size()));
  const auto status = printer.wait_exit(10s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << exit_text(status) << "\n"
      << testsupport::read_file(board_.file("boxes.log"));
  const std::string out = testsupport::read_file(board_.file("boxes.jsonl"));
  EXPECT_NE(out.find("\"boxes\":[[10,20,30,40]]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"boxes\":[[1900,1000,1920,1080]]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"boxes\":[]"), std::string::npos) << out;
  EXPECT_EQ(out.find("100000"), std::string::npos) << out;
  EXPECT_EQ(testsupport::count_lines_with(board_.file("boxes.log"),
                                          "3 lists, 0 lost, 5 boxes outside the picture dropped"),
            1)
      << testsupport::read_file(board_.file("boxes.log"));
}

// A creator that died between creating and sizing its objects leaves them empty: the source and
// tripline make them anew and frames and lists flow, instead of "File exists".
TEST_F(HostileShm, EmptyLeftoversAreMadeAnew) {
  for (const std::string& name : {board_.shm, board_.boxes}) {
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    ::close(fd);
  }
  Process source = board_.start_source(25);
  Process tripline = board_.start_tripline();
  ASSERT_TRUE(frames_.loop_runs(10)) << testsupport::read_file(board_.dir + "/source.log");
  BoxWatch boxes(board_.boxes);
  EXPECT_TRUE(boxes.wait_for(5, 10s)) << testsupport::read_file(board_.log);
  EXPECT_EQ(log_count(board_.log, "File exists"), 0) << testsupport::read_file(board_.log);
  EXPECT_TRUE(source.running());
}

}  // namespace
}  // namespace faults
