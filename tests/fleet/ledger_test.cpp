// The receiver's ledger without a broker or a process: each state the data folder can be left in
// gives the seq and total to go on from (a seq in the outbox never issued again, the total never
// forgotten), and each report taken is numbered, counted, queued and saved.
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
#include "scratch_disk.h"
#include "state_file.h"

namespace {

using receiver::Ledger;
using receiver::State;

std::string state_bytes(const State& s) {
  return receiver::format_slot(s, 2) + receiver::format_slot(s, 1);
}
State state_on_disk(const std::string& dir) {
  std::string error;
  const auto state = receiver::parse_state(testsupport::read_file(dir + "/state"), &error);
  EXPECT_TRUE(state) << error;
  return state.value_or(State{});
}

struct LedgerTest : ::testing::Test {
  std::string dir = testsupport::make_temp_dir("ledger");
  std::vector<std::string> lines;
  Ledger::Log log = [this](const std::string& line) { lines.push_back(line); };

  Ledger open(std::size_t outbox_max = 100) { return Ledger({dir, true, outbox_max, {}}, log); }
  // The outbox as a receiver writes it: each record the MQTT message of a report.
  static std::string record(uint64_t seq, int64_t total) {
    return receiver::encode_record(
        {seq, protocol::report_message_json({"gate-3", seq, 0, 25, 0, 1, total})});
  }
  static std::vector<uint64_t> waiting(Ledger& ledger) {
    std::vector<uint64_t> seqs;
    for (const receiver::Record& r : ledger.to_publish(0, 100000)) seqs.push_back(r.seq);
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
  const std::string untrusted = "the state file could not be trusted; continuing from seq ";
  const struct Case {
    const char* name;
    std::string state;   // the state file's bytes; "-": no file
    std::string outbox;  // the outbox file's bytes (an older receiver's single file); "-": none
    uint64_t next_seq;
    int64_t total;
    std::vector<uint64_t> waiting;
    std::vector<std::string> said;  // parts of the lines logged, in order
  } cases[] = {
      {"no files", "-", "-", 1, 0, {}, {}},
      {"state only", state_bytes({5, 12, 4}), "-", 5, 12, {}, {}},
      {"outbox only", "-", record(1, 2) + record(2, 5), 3, 5, {1, 2}, {behind + "3, total 5"}},
      {"both agreeing", state_bytes({4, 9, 1}), record(2, 7) + record(3, 9), 4, 9, {2, 3}, {}},
      {"outbox ahead of the state",
       state_bytes({3, 7, 1}),
       record(2, 7) + record(3, 9) + record(4, 12),
       5,
       12,
       {2, 3, 4},
       {behind + "5, total 12"}},
      {"torn last outbox record",
       state_bytes({3, 7, 1}),
       record(2, 7) + record(3, 9) + record(4, 12).substr(0, 20),
       4,
       9,
       {2, 3},
       {"torn last record", behind + "4, total 9"}},
      // Killed between an acknowledgement and the removal of spent records.
      {"acknowledged records still in the outbox",
       state_bytes({4, 9, 2}),
       record(1, 5) + record(2, 7) + record(3, 9),
       4,
       9,
       {3},
       {}},
      // The newest record holds no readable total: the seq still moves on, the total stays.
      {"newest record not a report",
       state_bytes({2, 3, 0}),
       record(1, 3) + receiver::encode_record({2, "{}"}),
       3,
       3,
       {1, 2},
       {behind + "3, total 3"}},
      // What the receivers before the ledger could leave: a negative total, refused at start.
      {"state impossible, the outbox goes on",
       "tripline-receiver-state 1\nnext_seq 3\ntotal -93\nacked 0\n",
       record(1, 4) + record(2, 7),
       3,
       7,
       {1, 2},
       {"is damaged (state file line \"total -93\" has no number); set aside as",
        untrusted + "3, total 7"}},
      {"state garbage and no outbox",
       "x",
       "-",
       1,
       0,
       {},
       {"is damaged", "nothing else holds the count: starting from seq 1, total 0"}},
      {"state of the first version",
       "tripline-receiver-state 1\nnext_seq 4\ntotal 9\nacked 3\n",
       "-",
       4,
       9,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir = testsupport::make_temp_dir("ledger");
    lines.clear();
    if (c.state != "-") std::ofstream(dir + "/state", std::ios::binary) << c.state;
    if (c.outbox != "-") std::ofstream(dir + "/outbox", std::ios::binary) << c.outbox;
    Ledger ledger = open();
    EXPECT_EQ(ledger.state().next_seq, c.next_seq);
    EXPECT_EQ(ledger.state().total, c.total);
    EXPECT_EQ(waiting(ledger), c.waiting);
    ASSERT_EQ(lines.size(), c.said.size()) << (lines.empty() ? "" : lines.back());
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find(c.said[i]), std::string::npos) << lines[i];
    // The next report takes the next seq and adds to the total it went on from; the state on
    // disk says so.
    const Ledger::Taken taken = ledger.take({25, 1, 2}, "gate-3", 1);
    EXPECT_EQ(taken.record.seq, c.next_seq);
    EXPECT_EQ(taken.record.total, c.total + 2);
    EXPECT_EQ(state_on_disk(dir).next_seq, c.next_seq + 1);
  }
}

// Each report is numbered, counted, in the outbox and in the state file before the broker hears
// of it; a restart goes on from there, minus what the broker acknowledged.
TEST_F(LedgerTest, TakenReportsAreSavedQueuedAndContinuedAfterARestart) {
  {
    Ledger ledger = open();
    for (int32_t count : {2, 0, 5}) ledger.take({25, 1, count}, "gate-3", 1797627062123);
    EXPECT_EQ(state_on_disk(dir).next_seq, 4u);
    EXPECT_EQ(state_on_disk(dir).total, 7);
    const std::vector<receiver::Record> queued = ledger.to_publish(0, 10);
    ASSERT_EQ(queued.size(), 3u);
    const auto last = protocol::parse_report_message(queued[2].payload, nullptr);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->board, "gate-3");
    EXPECT_EQ(last->seq, 3u);
    EXPECT_EQ(last->count, 5);
    EXPECT_EQ(last->total, 7);
    EXPECT_EQ(last->time_ms, 1797627062123);
    ledger.acknowledged(2);
    ledger.flush();
    EXPECT_EQ(state_on_disk(dir).acked, 2u);
  }
  Ledger again = open();
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(waiting(again), (std::vector<uint64_t>{3}));
  const Ledger::Taken next = again.take({25, 0, 1}, "gate-3", 1);
  EXPECT_EQ(next.record.seq, 4u);
  EXPECT_EQ(next.record.total, 8);
}

// A backlog drains at thousands of acknowledgements a second: the state is saved in batches,
// and at once when the outbox runs empty.
TEST_F(LedgerTest, AcknowledgementsAreSavedInBatches) {
  testsupport::ScratchDisk disk(dir + "/disk", "size=16m");  // a thousand flushes, at no cost
  dir = disk.path;
  Ledger ledger = open(5000);
  for (int i = 0; i < 1000; ++i) ledger.take({25, 0, 1}, "b", 1);
  for (uint64_t seq = 1; seq <= 300; ++seq) ledger.acknowledged(seq);
  EXPECT_GE(state_on_disk(dir).acked, 300 - receiver::kAckSaveEvery);
  EXPECT_LT(state_on_disk(dir).acked, 300u);
  ledger.acknowledged(1000);
  EXPECT_EQ(state_on_disk(dir).acked, 1000u);
  EXPECT_EQ(ledger.outbox()->size(), 0u);
}

TEST_F(LedgerTest, AFullOutboxDropsItsOldestAndSaysSo) {
  Ledger ledger = open(2);
  EXPECT_FALSE(ledger.take({25, 0, 1}, "b", 1).dropped_oldest);
  EXPECT_FALSE(ledger.take({25, 0, 1}, "b", 1).dropped_oldest);
  EXPECT_TRUE(ledger.take({25, 0, 1}, "b", 1).dropped_oldest);
  EXPECT_EQ(waiting(ledger), (std::vector<uint64_t>{2, 3}));
  EXPECT_TRUE(logged("dropped the oldest, seq 1"));
}

// A state file that cannot be written is said once, not once per report, and said again when it
// can be written again; the reports go on meanwhile.
TEST_F(LedgerTest, AFailedSaveIsSaidOnceAndItsEndToo) {
  // A folder where the state's temporary file goes: its creation fails, even for root.
  ASSERT_EQ(mkdir((dir + "/.state.tmp").c_str(), 0700), 0);
  Ledger ledger = open();
  ledger.take({25, 0, 1}, "b", 1);
  ledger.take({25, 0, 1}, "b", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot save the state: cannot create "), std::string::npos) << lines[0];
  EXPECT_NE(access((dir + "/state").c_str(), F_OK), 0);
  ASSERT_EQ(rmdir((dir + "/.state.tmp").c_str()), 0);
  EXPECT_EQ(ledger.take({25, 0, 1}, "b", 1).record.seq, 3u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "state saved again to " + dir + "/state");
  EXPECT_EQ(state_on_disk(dir).next_seq, 4u);
}

// Without a data folder nothing is written and the numbering starts afresh.
TEST_F(LedgerTest, WithoutADataFolderNothingIsKept) {
  Ledger ledger({"", false, 1, {}}, log);
  EXPECT_EQ(ledger.outbox(), nullptr);
  EXPECT_EQ(ledger.take({25, 0, 3}, "", 1).record.seq, 1u);
  EXPECT_EQ(ledger.take({25, 0, 4}, "", 1).record.total, 7);
  EXPECT_TRUE(lines.empty());
  // With a folder but no outbox (no --mqtt) the state alone is kept.
  Ledger state_only({dir + "/deeper/data", false, 1, {}}, log);
  state_only.take({25, 0, 3}, "", 1);
  EXPECT_EQ(state_only.outbox(), nullptr);
  EXPECT_EQ(state_on_disk(dir + "/deeper/data").total, 3);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/deeper/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u) << "the data folder is made the receiver's own";
}

// A data folder that others may write, or that is someone else's, is refused with one line.
TEST_F(LedgerTest, AFolderOthersCanWriteOrOwnIsRefused) {
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  EXPECT_THROW(
      {
        try {
          open();
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("may be written by others (mode 0777); refusing"),
                    std::string::npos)
              << e.what();
          throw;
        }
      },
      std::runtime_error);
  // Debian's mosquitto package leaves a folder of its own user; in the test's user namespace it
  // belongs to nobody.
  const std::string foreign = "/var/lib/mosquitto";
  struct stat st {};
  if (stat(foreign.c_str(), &st) != 0 || st.st_uid == geteuid())
    GTEST_SKIP() << "no folder of another user here";
  try {
    receiver::check_data_folder(foreign);
    FAIL() << "a folder of another user was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("belongs to user " + std::to_string(st.st_uid)),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
