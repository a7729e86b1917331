// What follows tripline, on a box channel of the test's own and a stand-in control port: lost
// lists are counted from the gaps, tripline's return after an absence is seen, and the kept
// line positions reach a control port that comes back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "box_channel.h"
#include "box_feed.h"
#include "fake_control.h"
#include "line_keeper.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

TEST(ConsoleFeeds, BoxFeedCountsLostListsAndSeesTriplineComeBack) {
  const std::string channel = "/tripline-console-feed-" + std::to_string(getpid());
  std::string error;
  auto writer = protocol::BoxWriter::open(channel, &error);
  ASSERT_TRUE(writer) << error;
  std::atomic<int> returns{0};
  console::BoxFeed feed(channel, [&] { ++returns; });
  // The feed reads only what comes after it opened the channel: frames are published until it
  // has taken the newest one.
  const int32_t box[4] = {10, 20, 30, 40};
  uint64_t frame = 0;
  console::BoxSnapshot s;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        writer->publish(++frame, 100, box, 4);
        s = feed.wait_newer(s.generation, 20ms);
        return s.sequence == frame;
      },
      2000ms));
  EXPECT_EQ(s.lost, 0u) << "lists published before the feed opened the channel are not lost";
  EXPECT_EQ(s.values, std::vector<int32_t>(box, box + 4));
  // A list too large for the ring is dropped and its number skipped: one lost.
  std::vector<int32_t> huge(protocol::kBoxRingBytes / 4 + 4, 0);
  EXPECT_FALSE(writer->publish(frame + 1, 140, huge.data(), huge.size()));
  writer->publish(frame + 2, 180, box, 4);
  s = feed.wait_newer(s.generation, testsupport::scaled(2000ms));
  EXPECT_EQ(s.sequence, frame + 2);
  EXPECT_EQ(s.lost, 1u);
  EXPECT_EQ(s.ms, 180);
  EXPECT_EQ(returns.load(), 1);  // the first list after the start is a return too

  // Lists that flow again after more than the silence are tripline back (the silence is the
  // behaviour under test: this sleep is not scaled).
  std::this_thread::sleep_for(std::chrono::duration<double>(console::kBoxSilence + 0.5));
  writer->publish(frame + 3, 5000, box, 4);
  feed.wait_newer(s.generation, testsupport::scaled(2000ms));
  EXPECT_TRUE(testsupport::wait_until([&] { return returns.load() == 2; }, 1000ms));
  shm_unlink(channel.c_str());
}

TEST(ConsoleFeeds, KeptLinesReachAControlPortThatComesBack) {
  const std::string dir = testsupport::make_temp_dir("console-keeper");
  consoletest::FakeControl control;
  const uint16_t port = control.port();
  std::atomic<bool> flowing{true};
  console::LineKeeper keeper("127.0.0.1", port, dir + "/lines.json",
                             console::LineState{600, std::nullopt}, [&] { return flowing.load(); });
  // At start the seeded position goes out once: tripline may have restarted meanwhile.
  EXPECT_TRUE(testsupport::wait_until([&] { return !control.take().empty(); }, 2000ms));
  const auto placed = keeper.place({console::Line::kRight, 1300});
  EXPECT_EQ(placed.error, "");
  EXPECT_TRUE(placed.taken);
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return control.take() == std::vector<std::string>{"1300lineright"}; }, 1000ms));
  EXPECT_EQ(testsupport::read_file(dir + "/lines.json"), "{\"left\":600,\"right\":1300}\n");

  // tripline goes: no lists, no port. The keeper notices that the port does not answer...
  control.close();
  flowing = false;
  EXPECT_TRUE(testsupport::wait_until([&] { return !keeper.control_answers(); }, 4000ms));
  // ...and when the port is back, both kept lines reach it without anyone asking.
  control.open(port);
  std::vector<std::string> got;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (auto& t : control.take()) got.push_back(t);
        return got.size() >= 2;
      },
      5000ms));
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2),
            (std::vector<std::string>{"600lineleft", "1300lineright"}));
  EXPECT_TRUE(keeper.control_answers());
  // A command that cannot be sent is not kept.
  control.close();
  EXPECT_NE(keeper.place({console::Line::kLeft, 10}).error, "");
  EXPECT_EQ(keeper.state().left, 600);
}

// "Applied" only once tripline has closed the connection after reading the command: a tripline
// that holds it (its control server busy with a silent client) leaves the line waiting.
TEST(ConsoleFeeds, ALineIsAppliedOnlyWhenTriplineTookIt) {
  const std::string dir = testsupport::make_temp_dir("console-applied");
  consoletest::FakeControl control;
  console::LineKeeper keeper(
      "127.0.0.1", control.port(), dir + "/lines.json", {}, [] { return true; }, 300ms);

  auto outcome = keeper.place({console::Line::kLeft, 500});
  EXPECT_TRUE(outcome.taken);
  EXPECT_EQ(keeper.applied().left, 500);

  control.hold(1500ms);
  const auto begin = std::chrono::steady_clock::now();
  outcome = keeper.place({console::Line::kLeft, 700});
  EXPECT_EQ(outcome.error, "");
  EXPECT_FALSE(outcome.taken);
  EXPECT_EQ(outcome.waiting, "tripline has not taken it within 300 ms");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  EXPECT_EQ(keeper.state().left, 700) << "kept, to be sent again";
  EXPECT_EQ(keeper.applied().left, std::nullopt) << "not known to be taken";
  control.hold(0ms);
  // The keeper's resend at its start may come after the first placement and send it again; held
  // in its turn, it keeps the second placement waiting at the port until the hold is over.
  std::vector<std::string> got;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        for (std::string& text : control.take()) got.push_back(std::move(text));
        return std::find(got.begin(), got.end(), "700lineleft") != got.end();
      },
      5000ms));
  got.erase(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"500lineleft", "700lineleft"}));
}

// Positions sent again when tripline comes back never undo a line placed while they go out: the
// operator's last placement is what tripline gets last.
TEST(ConsoleFeeds, ALinePlacedDuringAResendIsTheOneTriplineKeeps) {
  const std::string dir = testsupport::make_temp_dir("console-resend");
  consoletest::FakeControl control;
  console::LineKeeper keeper(
      "127.0.0.1", control.port(), dir + "/lines.json", {}, [] { return true; }, 1000ms);
  ASSERT_TRUE(keeper.place({console::Line::kLeft, 500}).taken);
  ASSERT_TRUE(keeper.place({console::Line::kRight, 1300}).taken);
  ASSERT_TRUE(testsupport::wait_until([&] { return control.take().empty(); }, 2000ms));
  std::atomic<int> commands{0};
  control.on_command([&](const std::string&) { ++commands; });
  // tripline takes each command slowly: the resend's first is still out when the operator moves
  // the right line.
  control.hold(200ms);
  keeper.tripline_back();
  ASSERT_TRUE(testsupport::wait_until([&] { return commands.load() >= 1; }, 2000ms));
  EXPECT_TRUE(keeper.place({console::Line::kRight, 1400}).taken);
  ASSERT_TRUE(testsupport::wait_until([&] { return commands.load() >= 3; }, 4000ms));
  std::this_thread::sleep_for(500ms);  // anything sent after the placement arrives meanwhile
  control.hold(0ms);
  std::string last_right;
  for (const std::string& text : control.take())
    if (text.find("lineright") != std::string::npos) last_right = text;
  EXPECT_EQ(last_right, "1400lineright");
  EXPECT_EQ(keeper.state().right, 1400);
}

}  // namespace
