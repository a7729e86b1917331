// The receiver's ledger without a broker or a process: each state the data folder can be left in
// gives the seq and total to go on from (a seq in the outbox never issued again, the total never
// forgotten), and each report taken is numbered, counted, saved and queued.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ledger.h"
#include "outbox.h"
#include "process.h"
#include "report_record.h"
#include "state_file.h"

namespace {

using receiver::Ledger;
using receiver::State;

struct LedgerTest : ::testing::Test {
  std::string dir = testsupport::make_temp_dir("ledger");
  std::vector<std::string> lines;
  Ledger::Log log = [this](const std::string& line) { lines.push_back(line); };

  Ledger open(std::size_t outbox_max = 100) { return Ledger({dir, true, outbox_max}, log); }
  // The outbox as a receiver writes it: each record the MQTT message of a report.
  static std::string record(uint64_t seq, int64_t total) {
    return receiver::encode_record(
        {seq, protocol::report_message_json({"gate-3", seq, 0, 25, 0, 1, total})});
  }
  std::vector<uint64_t> outbox_seqs(Ledger& ledger) {
    std::vector<uint64_t> seqs;
    for (const receiver::Record& r : ledger.outbox()->records()) seqs.push_back(r.seq);
    return seqs;
  }
  bool logged(const std::string& part) const {
    for (const std::string& line : lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(LedgerTest, StartStatesTable) {
  const std::string behind = "the state file was behind the outbox; continuing from seq ";
  const struct Case {
    const char* name;
    std::optional<State> state;  // none: no state file
    std::string outbox;          // the outbox file's bytes; "-": no file
    uint64_t next_seq;
    int64_t total;
    std::vector<uint64_t> waiting;
    std::vector<std::string> said;  // parts of the lines logged, in order
  } cases[] = {
      {"no files", std::nullopt, "-", 1, 0, {}, {}},
      {"state only", State{5, 12, 4}, "-", 5, 12, {}, {}},
      {"outbox only",
       std::nullopt,
       record(1, 2) + record(2, 5),
       3,
       5,
       {1, 2},
       {behind + "3, total 5"}},
      {"both agreeing", State{4, 9, 1}, record(2, 7) + record(3, 9), 4, 9, {2, 3}, {}},
      {"outbox ahead of the state",
       State{3, 7, 1},
       record(2, 7) + record(3, 9) + record(4, 12),
       5,
       12,
       {2, 3, 4},
       {behind + "5, total 12"}},
      {"torn last outbox record",
       State{3, 7, 1},
       record(2, 7) + record(3, 9) + record(4, 12).substr(0, 20),
       4,
       9,
       {2, 3},
       {"torn last record", behind + "4, total 9"}},
      // Killed between an acknowledgement and the outbox's compaction.
      {"acknowledged records still in the outbox",
       State{4, 9, 2},
       record(1, 5) + record(2, 7) + record(3, 9),
       4,
       9,
       {3},
       {}},
      // The newest record holds no readable total: the seq still moves on, the total stays.
      {"newest record not a report",
       State{2, 3, 0},
       record(1, 3) + receiver::encode_record({2, "{}"}),
       3,
       3,
       {1, 2},
       {behind + "3, total 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir = testsupport::make_temp_dir("ledger");
    lines.clear();
    if (c.state) {
      ASSERT_EQ(receiver::save_state(dir + "/state", *c.state), "");
    }
    if (c.outbox != "-") std::ofstream(dir + "/outbox", std::ios::binary) << c.outbox;
    Ledger ledger = open();
    EXPECT_EQ(ledger.state().next_seq, c.next_seq);
    EXPECT_EQ(ledger.state().total, c.total);
    EXPECT_EQ(outbox_seqs(ledger), c.waiting);
    ASSERT_EQ(lines.size(), c.said.size()) << (lines.empty() ? "" : lines.back());
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find(c.said[i]), std::string::npos) << lines[i];
    // The next report takes the next seq and adds to the total it went on from.
    const Ledger::Taken taken = ledger.take({25, 1, 2}, "gate-3", 1);
    EXPECT_EQ(taken.record.seq, c.next_seq);
    EXPECT_EQ(taken.record.total, c.total + 2);
  }
}

TEST_F(LedgerTest, AStateFileThatCannotBeTrustedStopsTheStart) {
  std::ofstream(dir + "/state") << "tripline-receiver-state 1\nnext_seq 5\n";
  try {
    open();
    FAIL() << "an incomplete state file was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir + "/state: state file is incomplete"),
              std::string::npos)
        << e.what();
  }
}

// Each report is numbered, counted, on disk in the state file and in the outbox before the
// broker hears of it; a restart goes on from there, minus what the broker acknowledged.
TEST_F(LedgerTest, TakenReportsAreSavedQueuedAndContinuedAfterARestart) {
  {
    Ledger ledger = open();
    for (int32_t count : {2, 0, 5}) ledger.take({25, 1, count}, "gate-3", 1797627062123);
    EXPECT_EQ(receiver::load_state(dir + "/state", nullptr)->next_seq, 4u);
    EXPECT_EQ(receiver::load_state(dir + "/state", nullptr)->total, 7);
    const auto on_disk = receiver::recover_records(testsupport::read_file(dir + "/outbox"));
    ASSERT_EQ(on_disk.records.size(), 3u);
    const auto last = protocol::parse_report_message(on_disk.records[2].payload, nullptr);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->board, "gate-3");
    EXPECT_EQ(last->seq, 3u);
    EXPECT_EQ(last->count, 5);
    EXPECT_EQ(last->total, 7);
    EXPECT_EQ(last->time_ms, 1797627062123);
    // The uplink takes the first two off the outbox as the broker acknowledges them.
    ledger.outbox()->pop_front();
    ledger.outbox()->pop_front();
    ledger.acknowledged(2);
    EXPECT_EQ(receiver::load_state(dir + "/state", nullptr)->acked, 2u);
  }
  Ledger again = open();
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(outbox_seqs(again), (std::vector<uint64_t>{3}));
  const Ledger::Taken next = again.take({25, 0, 1}, "gate-3", 1);
  EXPECT_EQ(next.record.seq, 4u);
  EXPECT_EQ(next.record.total, 8);
}

TEST_F(LedgerTest, AFullOutboxDropsItsOldestAndSaysSo) {
  Ledger ledger = open(2);
  EXPECT_FALSE(ledger.take({25, 0, 1}, "b", 1).dropped_oldest);
  EXPECT_FALSE(ledger.take({25, 0, 1}, "b", 1).dropped_oldest);
  EXPECT_TRUE(ledger.take({25, 0, 1}, "b", 1).dropped_oldest);
  EXPECT_EQ(outbox_seqs(ledger), (std::vector<uint64_t>{2, 3}));
  EXPECT_TRUE(logged("dropped the oldest, seq 1"));
}

// A state file that cannot be written is said once, not once per report, and said again when it
// can be written again; the reports go on meanwhile.
TEST_F(LedgerTest, AFailedSaveIsSaidOnceAndItsEndToo) {
  Ledger ledger = open();
  // A folder where the state's temporary file goes: its creation fails, even for root.
  ASSERT_EQ(mkdir((dir + "/.state.tmp").c_str(), 0700), 0);
  ledger.take({25, 0, 1}, "b", 1);
  ledger.take({25, 0, 1}, "b", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot save the state: cannot create "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("; trying again with the next report"), std::string::npos) << lines[0];
  EXPECT_EQ(receiver::load_state(dir + "/state", nullptr)->next_seq, 1u);
  ASSERT_EQ(rmdir((dir + "/.state.tmp").c_str()), 0);
  EXPECT_EQ(ledger.take({25, 0, 1}, "b", 1).record.seq, 3u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "state saved again to " + dir + "/state");
  EXPECT_EQ(receiver::load_state(dir + "/state", nullptr)->next_seq, 4u);
}

// Without a data folder nothing is written and the numbering starts afresh.
TEST_F(LedgerTest, WithoutADataFolderNothingIsKept) {
  Ledger ledger({"", false, 1}, log);
  EXPECT_EQ(ledger.outbox(), nullptr);
  EXPECT_EQ(ledger.take({25, 0, 3}, "", 1).record.seq, 1u);
  EXPECT_EQ(ledger.take({25, 0, 4}, "", 1).record.total, 7);
  EXPECT_TRUE(lines.empty());
  // With a folder but no outbox (no --mqtt) the state alone is kept.
  Ledger state_only({dir + "/deeper/data", false, 1}, log);
  state_only.take({25, 0, 3}, "", 1);
  EXPECT_EQ(state_only.outbox(), nullptr);
  EXPECT_EQ(receiver::load_state(dir + "/deeper/data/state", nullptr)->total, 3);
  EXPECT_NE(access((dir + "/deeper/data/outbox").c_str(), F_OK), 0);
}

}  // namespace
