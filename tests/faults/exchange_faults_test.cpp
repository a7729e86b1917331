// The frame exchange under faults: a producer killed mid-frame or a consumer killed and
// restarted, a header tripline must refuse, and a producer that scribbles over the slot table.
// tripline never crashes, refuses what it cannot trust with one log line, and takes frames
// again as soon as a sound producer is there.
#include <signal.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "exchange_layout.h"
#include "fault_support.h"

namespace faults {
namespace {

class ExchangeFaults : public ::testing::Test {
 protected:
  Board board_;
  FrameWatch frames_{board_.shm};
};

// Killed with SIGKILL while it writes as fast as it can, the producer is most likely in the middle
// of a frame; the slot it leaves half written must not stop tripline from following the next
// producer session, again and again.
TEST_F(ExchangeFaults, ProducerKilledMidFrameAndRestarted) {
  BoxWatch boxes(board_.boxes);
  auto source = std::make_unique<Process>(board_.start_source(0));
  Process tripline = board_.start_tripline();
  ASSERT_TRUE(frames_.loop_runs(20));
  const Footprint footprint(tripline.pid());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));
    source->kill();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(tripline.running());
    const FrameWatch::Mark before = frames_.now();
    const std::size_t lists = boxes.poll().size();
    source = std::make_unique<Process>(board_.start_source(0));
    EXPECT_TRUE(frames_.advanced(before, 20, 15s)) << "tripline did not follow the new producer";
    EXPECT_NE(frames_.now().generation, before.generation);
    EXPECT_TRUE(boxes.wait_for(lists + 20, 10s)) << "no box lists after the restart";
  }
  footprint.check("after three producer restarts");
}

// A lossless producer waits for tripline; killed and started again, tripline goes on with the
// first frame it had not released, so only the frame in flight is seen twice and none is lost.
// The new process also binds the control port at once, although its predecessor's connections
// linger in TIME_WAIT.
TEST_F(ExchangeFaults, ConsumerKilledAndRestartedLosesNoFrame) {
  BoxWatch boxes(board_.boxes);
  Process source = board_.start_source(100, {"--pattern", "--lossless"});
  auto tripline = std::make_unique<Process>(board_.start_tripline());
  ASSERT_TRUE(frames_.loop_runs(20));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_command("0lineleft").closed_by_server);
  tripline->kill();
  const FrameWatch::Mark released = frames_.now();
  const std::size_t before = boxes.poll().size();
  for (std::size_t i = 1; i < before; ++i)
    ASSERT_EQ(boxes.poll()[i].sequence, boxes.poll()[i - 1].sequence + 1) << "a frame was lost";

  tripline = std::make_unique<Process>(board_.start_tripline());
  ASSERT_TRUE(boxes.wait_for(before + 20, 15s)) << "no box lists from the restarted tripline";
  const auto& lists = boxes.poll();
  EXPECT_EQ(lists[before].sequence, released.sequence + 1)
      << "the restarted consumer did not go on after the last released frame";
  for (std::size_t i = before + 1; i < lists.size(); ++i)
    ASSERT_EQ(lists[i].sequence, lists[i - 1].sequence + 1) << "a frame was lost";
  const Delivery d = send_command("capture", 8s);
  EXPECT_TRUE(d.closed_by_server) << "the restarted tripline's control port does not listen";
  EXPECT_TRUE(source.running());
}

struct BadHeader {
  const char* name;
  void (*spoil)(protocol::ExchangeHeader&);
  const char* reason;  // part of tripline's log line
};

class BadHeaderTest : public ExchangeFaults, public ::testing::WithParamInterface<BadHeader> {};

// A header that tripline cannot trust: refused with one log line (not one per attempt), no
// descriptor or mapping kept from the attempts, and frames taken once a producer replaces it.
TEST_P(BadHeaderTest, RefusedOnceThenReplaced) {
  {
    protocol::SharedMapping object;
    const protocol::ExchangeGeometry g = protocol::standard_geometry();
    ASSERT_EQ(object.create(board_.shm, g.total_bytes), "");
    auto& h = *static_cast<protocol::ExchangeHeader*>(object.base());
    h.version = protocol::kExchangeVersion;
    h.header_bytes = sizeof(protocol::ExchangeHeader);
    h.width = protocol::kFrameWidth;
    h.height = protocol::kFrameHeight;
    h.slot_count = protocol::kSlotCount;
    h.frame_bytes = protocol::kFrameBytes;
    h.slot_table = g.slot_table;
    h.slot_data = g.slot_data;
    h.slot_stride = g.slot_stride;
    h.total_bytes = g.total_bytes;
    h.generation.store(1);
    h.magic.store(protocol::kExchangeMagic);
    GetParam().spoil(h);
  }
  Process tripline = board_.start_tripline();
  const std::string refused = std::string("refused: ") + GetParam().reason;
  ASSERT_TRUE(wait_log(board_.log, refused, 1, 10s)) << testsupport::read_file(board_.log);
  std::this_thread::sleep_for(500ms);
  const Footprint footprint(tripline.pid());
  std::this_thread::sleep_for(1500ms);  // some fifteen more attempts
  EXPECT_EQ(log_count(board_.log, "refused: "), 1) << "one line per reason, not per attempt";
  footprint.check("while refusing the header");
  EXPECT_TRUE(send_command("capture").closed_by_server) << "the control server stopped";

  Process source = board_.start_source();
  EXPECT_TRUE(frames_.loop_runs(10)) << "tripline did not take the new producer's frames";
  EXPECT_TRUE(tripline.running());
}

INSTANTIATE_TEST_SUITE_P(
    Headers, BadHeaderTest,
    ::testing::Values(BadHeader{"WrongMagic",
                                [](protocol::ExchangeHeader& h) { h.magic.store(0x12345678); },
                                "magic number is 0x12345678"},
                      BadHeader{"WrongVersion", [](protocol::ExchangeHeader& h) { h.version = 2; },
                                "layout version is 2"},
                      BadHeader{"WrongGeometry",
                                [](protocol::ExchangeHeader& h) {
                                  h.width = 1280;
                                  h.height = 720;
                                },
                                "frame is 1280 x 720"}),
    [](const ::testing::TestParamInfo<BadHeader>& p) { return std::string(p.param.name); });

// Random words over every slot's lock and sequence for a second while a live producer runs: no
// crash, and once the scribbling stops the frame loop takes frames and publishes boxes again.
TEST_F(ExchangeFaults, GarbageInSlotMetadata) {
  BoxWatch boxes(board_.boxes);
  Process source = board_.start_source(25);
  Process tripline = board_.start_tripline();
  ASSERT_TRUE(frames_.loop_runs(10));
  const Footprint footprint(tripline.pid());
  {
    protocol::SharedMapping exchange;
    bool missing = false;
    ASSERT_EQ(exchange.open_existing(board_.shm, &missing), "");
    std::mt19937_64 random(5);
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
      for (uint32_t i = 0; i < protocol::kSlotCount; ++i) {
        protocol::SlotHeader& slot = protocol::slot_header(exchange.base(), i);
        slot.lock.store(random());
        slot.sequence.store(random());
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(tripline.running());
  const std::size_t lists = boxes.poll().size();
  EXPECT_TRUE(boxes.wait_for(lists + 25, 10s)) << "the frame loop did not recover";
  footprint.check("after garbage in the slot table");
}

}  // namespace
}  // namespace faults
