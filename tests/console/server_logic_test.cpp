// Which connections and streams the console's server keeps, as tables over time: slow clients
// must never lock a newcomer out, from one address or many; connections being answered and
// streams are never dropped for a newcomer; a stream that reads nothing makes room first.
#include <gtest/gtest.h>

#include <cstring>

#include "connection_table.h"
#include "event_streams.h"

namespace {

using namespace console;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ConnectionTable, ANewcomerTakesTheSlotOfTheSlowestIncompleteRequest) {
  ConnectionTable table({4, 10, 10s, 10s});
  const auto t = Clock::now();
  ASSERT_TRUE(table.admit(1, "a", t).admitted);
  ASSERT_TRUE(table.admit(2, "a", t + 1s).admitted);
  ASSERT_TRUE(table.admit(3, "a", t + 2s).admitted);
  ASSERT_TRUE(table.admit(4, "a", t + 3s).admitted);
  table.set_phase(1, Phase::kHandling, t + 4s);   // being answered: never dropped
  table.set_phase(2, Phase::kReading, t + 5s);    // a request line, then slow headers
  table.set_phase(4, Phase::kStreaming, t + 5s);  // a stream: never dropped here
  // Full: the one in an incomplete phase longest (3, waiting since t+2s) goes for the newcomer.
  auto admission = table.admit(5, "a", t + 6s);
  EXPECT_TRUE(admission.admitted);
  EXPECT_EQ(admission.cut, std::vector<int>{3});
  EXPECT_EQ(table.size(), 5u) << "a cut connection counts until it is closed";
  EXPECT_EQ(table.live(), 4u);
  table.remove(3);
  admission = table.admit(6, "a", t + 7s);
  EXPECT_EQ(admission.cut, std::vector<int>{2});
  table.remove(2);
  // Only answers and streams left, and the newcomers: 5 and 6 (waiting) go next, then nothing.
  EXPECT_EQ(table.admit(7, "a", t + 8s).cut, std::vector<int>{5});
  table.remove(5);
  table.set_phase(6, Phase::kHandling, t + 8s);
  table.set_phase(7, Phase::kHandling, t + 8s);
  admission = table.admit(8, "a", t + 9s);
  EXPECT_FALSE(admission.admitted);
  EXPECT_EQ(admission.refusal, "the console already holds 4 connections that are being answered");
}

TEST(ConnectionTable, ACrowdFromOneAddressMakesRoomAmongItsOwn) {
  ConnectionTable table({6, 3, 10s, 10s});
  const auto t = Clock::now();
  ASSERT_TRUE(table.admit(1, "b", t).admitted);  // another address, the oldest of all
  for (int id = 2; id <= 4; ++id) ASSERT_TRUE(table.admit(id, "a", t + 1s).admitted);
  const auto admission = table.admit(5, "a", t + 2s);
  EXPECT_TRUE(admission.admitted);
  EXPECT_EQ(admission.cut, std::vector<int>{2}) << "a's own oldest, not b's";
  EXPECT_EQ(table.live_from("a"), 3u);
  EXPECT_EQ(table.live_from("b"), 1u);
  for (int id : {3, 4, 5}) table.set_phase(id, Phase::kHandling, t + 3s);
  const auto refused = table.admit(6, "a", t + 4s);
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.refusal, "this address already holds 3 connections that are being answered");
  EXPECT_TRUE(table.admit(7, "b", t + 4s).admitted) << "another address still gets in";
}

TEST(ConnectionTable, EachPhaseHasItsDeadline) {
  ConnectionTable table({10, 10, 2s, 3s});
  const auto t = Clock::now();
  for (int id = 1; id <= 4; ++id) table.admit(id, "a", t);
  table.set_phase(2, Phase::kReading, t + 1s);
  table.set_phase(3, Phase::kHandling, t + 1s);
  table.set_phase(4, Phase::kStreaming, t + 1s);
  EXPECT_TRUE(table.overdue(t + 1900ms).empty());
  EXPECT_EQ(table.overdue(t + 2s), std::vector<int>{1});  // no request line in 2 s
  EXPECT_TRUE(table.overdue(t + 3s).empty()) << "a connection is cut once";
  EXPECT_EQ(table.overdue(t + 4s), std::vector<int>{2});  // the rest of the request in 3 s
  EXPECT_TRUE(table.overdue(t + 3600s).empty()) << "answers and streams have no deadline here";
  // A kept-alive connection waits for its next request under the same deadline.
  table.set_phase(3, Phase::kWaiting, t + 3600s);
  EXPECT_EQ(table.overdue(t + 3602s), std::vector<int>{3});
}

std::string drain(StreamSet& set, int id, Clock::time_point now, std::size_t chunk = 1000) {
  std::string out;
  char buffer[1000];
  while (std::size_t n = set.take(id, buffer, chunk, now)) out.append(buffer, n);
  return out;
}
StreamSet::Event event(const std::string& text) {
  return std::make_shared<const std::string>(text);
}

TEST(StreamSet, ASlowReaderSkipsToTheNewestEvent) {
  StreamSet set({4, 2s, 15s, 1s});
  const auto t = Clock::now();
  ASSERT_TRUE(set.admit(1, t).admitted);
  set.publish(event("data: 1\n\n"), t);
  char buffer[4];
  ASSERT_EQ(set.take(1, buffer, 4, t), 4u);  // "data" of list 1 is on its way
  set.publish(event("data: 2\n\n"), t);
  set.publish(event("data: 3\n\n"), t);  // replaces 2, which had not begun
  EXPECT_EQ(drain(set, 1, t), ": 1\n\ndata: 3\n\n");
  EXPECT_FALSE(set.has_data(1));
  set.publish(event("data: 4\n\n"), t);
  set.publish(event("data: 5\n\n"), t);  // 4 had not begun either
  EXPECT_EQ(drain(set, 1, t), "data: 5\n\n");
}

TEST(StreamSet, AtTheMaximumAnIdleStreamMakesRoomElseTheNewcomerIsToldWhy) {
  StreamSet set({2, 2s, 15s, 1s});
  const auto t = Clock::now();
  ASSERT_TRUE(set.admit(1, t).admitted);
  ASSERT_TRUE(set.admit(2, t).admitted);
  set.publish(event("data: 1\n\n"), t);
  drain(set, 1, t + 1s);
  drain(set, 2, t + 1s);
  // Both read what they got: a third is refused.
  auto admission = set.admit(3, t + 1s);
  EXPECT_FALSE(admission.admitted);
  EXPECT_EQ(admission.refusal, "the console serves at most 2 box streams and every one is in use");
  // Stream 2 stops reading: after the idle time it makes room, stream 1 never does.
  set.publish(event("data: 2\n\n"), t + 2s);
  drain(set, 1, t + 4500ms);
  EXPECT_FALSE(set.admit(3, t + 3s).admitted) << "idle for 1 s only";
  admission = set.admit(3, t + 4500ms);
  EXPECT_TRUE(admission.admitted);
  EXPECT_EQ(admission.cut, 2);
  EXPECT_EQ(set.live(), 2u);
}

TEST(StreamSet, QuietStreamsGetAHeartbeatAndIdleOnesAreDropped) {
  StreamSet set({4, 2s, 15s, 1s});
  const auto t = Clock::now();
  set.admit(1, t);
  set.admit(2, t);
  set.give(2, event("data: x\n\n"), t);  // 2 never reads it
  EXPECT_TRUE(set.heartbeat(t + 500ms).empty());
  EXPECT_EQ(set.heartbeat(t + 1s), std::vector<int>{1}) << "2 has data waiting already";
  EXPECT_EQ(drain(set, 1, t + 1s), ": idle\n\n");
  EXPECT_TRUE(set.stalled(t + 14s).empty());
  EXPECT_EQ(set.stalled(t + 15s), std::vector<int>{2});
  EXPECT_TRUE(set.stalled(t + 16s).empty()) << "dropped once";
}

}  // namespace
