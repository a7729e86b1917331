// The outbox and the state file on disk, without a broker: a damaged record costs itself alone,
// the outbox stays within its bound on disk and in memory whatever it is handed, and the state
// file survives a torn write and an impossible value.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "outbox.h"
#include "outbox_record.h"
#include "process.h"
#include "scratch_disk.h"
#include "state_file.h"

namespace {

using receiver::Record;

std::string payload(uint64_t seq) { return "{\"seq\":" + std::to_string(seq) + "}"; }
std::string records_text(uint64_t first, uint64_t last) {
  std::string text;
  for (uint64_t s = first; s <= last; ++s) text += receiver::encode_record({s, payload(s)});
  return text;
}

struct Scanned {
  std::vector<uint64_t> seqs;
  std::vector<std::pair<uint64_t, uint64_t>> damaged;
  bool torn = false;
};
// The whole of bytes, fed in pieces of chunk bytes as a file is read.
Scanned scan(const std::string& bytes, std::size_t chunk = std::string::npos) {
  Scanned out;
  std::string carry;
  std::size_t fed = 0;
  uint64_t base = 0;
  for (;;) {
    const std::size_t n = std::min(chunk, bytes.size() - fed);
    carry += bytes.substr(fed, n);
    fed += n;
    const bool at_end = fed == bytes.size();
    const receiver::ScanStep step = receiver::scan_records(
        carry, base, at_end, [&](uint64_t, std::size_t, Record&& r) { out.seqs.push_back(r.seq); },
        [&](uint64_t from, uint64_t to) {
          if (!out.damaged.empty() && out.damaged.back().second == from) {
            out.damaged.back().second = to;
          } else {
            out.damaged.push_back({from, to});
          }
        });
    base += step.consumed;
    carry.erase(0, step.consumed);
    if (at_end) {
      out.torn = step.torn;
      return out;
    }
  }
}

std::vector<uint64_t> seqs(uint64_t first, uint64_t last, std::vector<uint64_t> without = {}) {
  std::vector<uint64_t> out;
  for (uint64_t s = first; s <= last; ++s)
    if (std::find(without.begin(), without.end(), s) == without.end()) out.push_back(s);
  return out;
}

// Whatever happened to one record (a flipped byte anywhere in it, its line break lost or one
// added, garbage between records, a torn write at the end), the others are read back.
TEST(OutboxRecords, ADamagedRecordCostsItselfAlone) {
  const std::string five = records_text(1, 5);
  const std::size_t third = records_text(1, 2).size(), fourth = records_text(1, 3).size();
  auto changed = [&](std::size_t at, char c) {
    std::string s = five;
    s[at] = c;
    return s;
  };
  const struct Case {
    const char* name;
    std::string bytes;
    std::vector<uint64_t> kept;
    bool torn;
  } cases[] = {
      {"whole", five, seqs(1, 5), false},
      {"a flipped payload byte", changed(third + 15, 'X'), seqs(1, 5, {3}), false},
      {"a flipped seq digit", changed(third, '7'), seqs(1, 5, {3}), false},
      {"a flipped checksum digit", changed(third + 3, 'g'), seqs(1, 5, {3}), false},
      {"its line break lost", changed(fourth - 1, 'x'), seqs(1, 5, {3}), false},
      {"its line break turned into a digit", changed(fourth - 1, '4'), seqs(1, 5, {3}), false},
      {"a line break in its middle", changed(third + 12, '\n'), seqs(1, 5, {3}), false},
      {"garbage between records", records_text(1, 2) + "x y z\n\n" + records_text(3, 5), seqs(1, 5),
       false},
      {"zero bytes between records",
       records_text(1, 2) + std::string(9000, '\0') + "\n" + records_text(3, 5), seqs(1, 5), false},
      {"a torn last record", five.substr(0, five.size() - 4), seqs(1, 4), true},
      {"torn just before its line break", five.substr(0, five.size() - 1), seqs(1, 4), true},
      {"a line longer than any record",
       records_text(1, 2) + std::string(10000, '7') + "\n" + records_text(3, 5), seqs(1, 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t chunk : {std::string::npos, std::size_t(7), std::size_t(4096)}) {
      const Scanned s = scan(c.bytes, chunk);
      EXPECT_EQ(s.seqs, c.kept) << "chunk " << chunk;
      EXPECT_EQ(s.torn, c.torn) << "chunk " << chunk;
      EXPECT_EQ(s.damaged.empty(), c.name == std::string("whole") || c.torn) << "chunk " << chunk;
    }
  }
}

struct OutboxFolder : ::testing::Test {
  // Thousands of records, each flushed: on a tmpfs, where a flush costs nothing.
  testsupport::ScratchDisk disk{testsupport::make_temp_dir("outbox") + "/disk", "size=64m"};
  std::string dir = disk.path;
  std::vector<std::string> warnings;
  std::vector<uint64_t> waiting(receiver::Outbox& o) {
    std::vector<uint64_t> out;
    for (const Record& r : o.read(0, 1000000)) out.push_back(r.seq);
    return out;
  }
  std::size_t records_on_disk() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("outbox", 0) == 0)
        n += scan(testsupport::read_file(entry.path())).seqs.size();
    }
    return n;
  }
  bool warned(const std::string& part) const {
    for (const std::string& w : warnings)
      if (w.find(part) != std::string::npos) return true;
    return false;
  }
};

// What was appended is on disk before the broker hears of it; a restart gets it back minus what
// the broker acknowledged, and a torn tail is cut off the newest segment itself.
TEST_F(OutboxFolder, ReopenKeepsUnacknowledgedAndCutsATornTail) {
  std::string segment;
  {
    receiver::Outbox o(dir, 100, 0, &warnings);
    for (uint64_t s = 1; s <= 4; ++s) EXPECT_TRUE(o.append({s, payload(s)}).empty());
    segment = dir + "/" + o.segment_names().back();
  }
  { std::ofstream(segment, std::ios::app) << "5 0000"; }  // killed mid-append
  receiver::Outbox o(dir, 100, /*acked=*/2, &warnings);
  EXPECT_EQ(waiting(o), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(o.newest()->seq, 4u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("torn last record at byte "), std::string::npos) << warnings[0];
  EXPECT_EQ(testsupport::read_file(segment), records_text(1, 4));
  EXPECT_TRUE(o.append({5, payload(5)}).empty());
  EXPECT_EQ(waiting(o), (std::vector<uint64_t>{3, 4, 5}));
}

// The case that once lost 38 of 40: one flipped byte in the middle of the outbox.
TEST_F(OutboxFolder, OneFlippedByteCostsOneRecordWithOneLine) {
  std::string segment;
  {
    receiver::Outbox o(dir, 100, 0, &warnings);
    for (uint64_t s = 1; s <= 40; ++s) o.append({s, payload(s)});
    segment = dir + "/" + o.segment_names().back();
  }
  std::string bytes = testsupport::read_file(segment);
  bytes[records_text(1, 19).size() + 14] ^= 0x20;  // inside record 20
  std::ofstream(segment, std::ios::binary | std::ios::trunc) << bytes;
  receiver::Outbox o(dir, 100, 0, &warnings);
  EXPECT_EQ(waiting(o), seqs(1, 40, {20}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("damaged bytes"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("(after seq 19) skipped"), std::string::npos) << warnings[0];
}

// Past its bound the outbox drops its oldest with a line naming it, and the disk holds no more
// than the bound and one segment, the broker away all along; acknowledgements remove whole
// segments, never rewriting one.
TEST_F(OutboxFolder, StaysWithinItsBoundOnDiskAsItGoes) {
  const std::size_t max = 1500;
  receiver::Outbox o(dir, max, 0, &warnings);
  std::size_t most_on_disk = 0;
  for (uint64_t s = 1; s <= 4000; ++s) {
    const auto lines = o.append({s, payload(s)});
    if (s > max) {
      ASSERT_EQ(lines.size(), 1u) << s;
      EXPECT_EQ(lines[0],
                "outbox holds 1500 reports: dropped the oldest, seq " + std::to_string(s - max));
    }
    if (s % 100 == 0) most_on_disk = std::max(most_on_disk, records_on_disk());
  }
  EXPECT_EQ(o.size(), max);
  EXPECT_EQ(o.front_seq(), 4000 - max + 1);
  EXPECT_EQ(o.dropped(), 4000 - max);
  EXPECT_LE(most_on_disk, max + receiver::kSegmentRecords);
  // The broker takes everything: all but the newest segment go, whose last record stays.
  EXPECT_TRUE(o.acknowledged_through(4000).empty());
  EXPECT_EQ(o.size(), 0u);
  EXPECT_EQ(o.segment_names().size(), 1u);
  EXPECT_EQ(o.newest()->seq, 4000u);
  receiver::Outbox again(dir, max, 4000, &warnings);
  EXPECT_EQ(again.size(), 0u);
  EXPECT_EQ(again.newest()->seq, 4000u) << "the high-water mark survives";
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// Reading what to publish goes on from where it stopped, across segments, and takes in the
// reports that the disk refused (kept in memory).
TEST_F(OutboxFolder, ReadsInOrderAcrossSegments) {
  receiver::Outbox o(dir, 5000, 0, &warnings);
  for (uint64_t s = 1; s <= 2500; ++s) o.append({s, payload(s)});
  EXPECT_EQ(o.segment_names().size(), 3u);
  std::vector<uint64_t> got;
  for (uint64_t from = 1;;) {
    const std::vector<Record> batch = o.read(from, 300);
    if (batch.empty()) break;
    for (const Record& r : batch) {
      got.push_back(r.seq);
      EXPECT_EQ(r.payload, payload(r.seq));
    }
    from = batch.back().seq + 1;
  }
  EXPECT_EQ(got, seqs(1, 2500));
  o.acknowledged_through(1500);
  EXPECT_EQ(o.read(0, 2).front().seq, 1501u);
  EXPECT_EQ(o.segment_names().size(), 2u) << "the first segment was spent";
}

// The file of older receivers is read as the first segment; a 3 GiB sparse one is cut at what
// its records could fill, with one line, and read without taking the memory it claims.
TEST_F(OutboxFolder, OlderSingleFileIsReadAndAHugeOneCut) {
  {
    std::ofstream legacy(dir + "/outbox", std::ios::binary);
    legacy << records_text(1, 3);
  }
  ASSERT_EQ(truncate((dir + "/outbox").c_str(), 3ll << 30), 0);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  receiver::Outbox o(dir, 100, 0, &warnings);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(waiting(o), seqs(1, 3));
  EXPECT_TRUE(warned("is 3221225472 bytes, more than 1024 records can be; cut at 4194304"));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/outbox").c_str(), &st), 0);
  EXPECT_LE(st.st_size, off_t(receiver::kSegmentRecords * receiver::kMaxRecordBytes));
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB";
  // New reports go to segments of their own; the old file goes once spent.
  o.append({4, payload(4)});
  EXPECT_EQ(o.segment_names().size(), 2u);
  o.acknowledged_through(3);
  EXPECT_NE(access((dir + "/outbox").c_str(), F_OK), 0);
  EXPECT_EQ(waiting(o), (std::vector<uint64_t>{4}));
}

// Nothing found at a segment's name is followed: a planted link is set aside at start, and a
// name taken when a new segment is made is given back (never its target written).
TEST_F(OutboxFolder, PlantedLinksAreNeverFollowed) {
  const std::string outside = testsupport::make_temp_dir("outside") + "/precious";
  std::ofstream(outside) << "keep me\n";
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/outbox.00000000000000000009").c_str()), 0);
  receiver::Outbox o(dir, 5000, 0, &warnings);
  EXPECT_TRUE(warned("is not a regular file; set aside as outbox.00000000000000000009.bad"));
  // The next segment's name, and the spare's, taken by links before they are made.
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/outbox.00000000000000000001").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/outbox.00000000000000001025").c_str()), 0);
  for (uint64_t s = 1; s <= 1100; ++s) o.append({s, payload(s)});
  EXPECT_EQ(testsupport::read_file(outside), "keep me\n");
  EXPECT_EQ(waiting(o), seqs(1, 1100));
  struct stat st {};
  ASSERT_EQ(lstat((dir + "/outbox.00000000000000001025").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(StateFile, SlotsReadBackAndATornOneCostsOnlyItsWrite) {
  const receiver::State state{42, 317, 40};
  uint64_t generation = 0;
  std::string error;
  const auto back = receiver::parse_slot(receiver::format_slot(state, 7), &generation, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(generation, 7u);
  EXPECT_EQ(back->next_seq, 42u);
  EXPECT_EQ(back->total, 317);
  EXPECT_EQ(back->acked, 40u);
  const std::string older = receiver::format_slot({41, 310, 40}, 6);
  const std::string newer = receiver::format_slot(state, 7);
  std::string torn = newer;
  torn[60] ^= 1;
  const struct {
    const char* name;
    std::string bytes;
    uint64_t next_seq;  // 0: refused
    const char* why;
  } cases[] = {
      {"both whole", newer + older, 42, ""},
      {"the newer in the second slot", older + newer, 42, ""},
      {"the newer torn", torn + older, 41, ""},
      {"both torn", torn + torn, 0, "wrong checksum"},
      {"the first version", "tripline-receiver-state 1\nnext_seq 9\ntotal 4\nacked 3\n", 9, ""},
      {"a negative total", "tripline-receiver-state 1\nnext_seq 9\ntotal -93\nacked 3\n", 0,
       "has no number"},
      {"acked not below next_seq",
       receiver::format_slot({5, 0, 5}, 3) + receiver::format_slot({5, 0, 5}, 2), 0, "not below"},
      {"garbage", std::string(1024, 'x'), 0, "does not start"},
      {"empty", "", 0, "does not start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error.clear();
    const auto parsed = receiver::parse_state(c.bytes, &error);
    if (c.next_seq == 0) {
      EXPECT_FALSE(parsed);
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
    } else {
      ASSERT_TRUE(parsed) << error;
      EXPECT_EQ(parsed->next_seq, c.next_seq);
    }
  }
}

// A state file that cannot be trusted is set aside whole with one line, never a reason not to
// start; one of the first version is read and written anew; saves go in place.
TEST(StateFile, DamagedIsSetAsideAndOlderIsWrittenAnew) {
  const std::string dir = testsupport::make_temp_dir("state");
  const std::string path = dir + "/state";
  std::vector<std::string> lines;
  std::ofstream(path) << "tripline-receiver-state 1\nnext_seq 9\ntotal -93\nacked 3\n";
  {
    receiver::StateFile file(path, &lines);
    EXPECT_TRUE(file.set_aside());
    EXPECT_EQ(file.loaded().next_seq, 1u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("state file " + path +
                            " is damaged (state file line \"total -93\" "
                            "has no number); set aside as " +
                            path + ".bad-"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(file.save({3, 5, 1}), "");
  }
  lines.clear();
  std::ofstream(path, std::ios::trunc)
      << "tripline-receiver-state 1\nnext_seq 9\ntotal 4\nacked 3\n";
  {
    receiver::StateFile file(path, &lines);
    EXPECT_FALSE(file.set_aside());
    EXPECT_EQ(file.loaded().total, 4);
    EXPECT_EQ(testsupport::read_file(path).size(), receiver::kStateFileBytes);
    for (int64_t t = 5; t < 9; ++t) EXPECT_EQ(file.save({10 + uint64_t(t), t, 3}), "");
  }
  receiver::StateFile again(path, &lines);
  EXPECT_EQ(again.loaded().total, 8);
  EXPECT_EQ(again.loaded().next_seq, 18u);
  EXPECT_TRUE(lines.empty()) << lines.front();
  // A link planted at the name is set aside, not followed.
  const std::string outside = dir + "/outside";
  std::ofstream(outside) << "keep me\n";
  std::remove(path.c_str());
  ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
  receiver::StateFile linked(path, &lines);
  EXPECT_TRUE(linked.set_aside());
  EXPECT_EQ(linked.save({2, 1, 0}), "");
  EXPECT_EQ(testsupport::read_file(outside), "keep me\n");
}

}  // namespace
