// The box record: what the encoder writes reads back exactly, and a record that is cut short or
// damaged anywhere gives every whole list before the damage and one line saying why.
#include <gtest/gtest.h>

#include <zlib.h>

#include <climits>

#include "box_record.h"

namespace {

using protocol::BoxList;
using protocol::BoxRecordEncoder;
using protocol::read_box_record;

BoxList list(uint64_t n, uint64_t sequence, int64_t ms, std::vector<int32_t> values) {
  return BoxList{n, sequence, ms, std::move(values)};
}

struct Written {
  std::string bytes;
  std::vector<std::size_t> list_ends;  // the file's size after each list
};

// Two segments (the second after the channel was set up anew), lost lists, a line note, odd
// value counts and the extremes of the value range.
Written sample() {
  BoxRecordEncoder encoder;
  Written w;
  w.bytes = BoxRecordEncoder::file_header();
  w.bytes += BoxRecordEncoder::lines(640, 1280);
  w.bytes += encoder.segment(list(7, 100, 5000, {10, 20, 110, 220}), 1700000000000, 3, false);
  w.list_ends.push_back(w.bytes.size());
  w.bytes += encoder.next(list(8, 101, 5040, {10, 20, 110, 220, 1900, 0, 1920, 1080}));
  w.list_ends.push_back(w.bytes.size());
  w.bytes += encoder.next(list(11, 104, 5160, {}));
  w.list_ends.push_back(w.bytes.size());
  w.bytes += encoder.next(list(12, 103, 4000, {INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, 5}));
  w.list_ends.push_back(w.bytes.size());
  w.bytes += BoxRecordEncoder::lines(1920, -3);
  w.bytes += encoder.segment(list(1, 1, -7, {1, 2, 3}), 1700000600000, 0, true);
  w.list_ends.push_back(w.bytes.size());
  return w;
}

TEST(BoxRecord, ReadsBackEveryFieldOfEveryListAndNote) {
  const Written w = sample();
  const auto read = read_box_record(w.bytes.data(), w.bytes.size());
  ASSERT_EQ(read.error, "");
  EXPECT_EQ(read.whole_bytes, w.bytes.size());
  const auto& r = read.record;
  ASSERT_EQ(r.lists.size(), 5u);
  EXPECT_EQ(r.segments, 2u);
  EXPECT_EQ(r.lists[0].list.list, 7u);
  EXPECT_EQ(r.lists[0].lost_before, 3u);
  EXPECT_EQ(r.lists[0].wall_ms, 1700000000000);
  EXPECT_EQ(r.lists[1].list.values, (std::vector<int32_t>{10, 20, 110, 220, 1900, 0, 1920, 1080}));
  EXPECT_EQ(r.lists[1].list.ms, 5040);
  EXPECT_EQ(r.lists[2].lost_before, 2u);
  EXPECT_EQ(r.lists[2].list.sequence, 104u);
  EXPECT_TRUE(r.lists[2].list.values.empty());
  // A frame sequence and a clock that go back are kept as they were.
  EXPECT_EQ(r.lists[3].list.sequence, 103u);
  EXPECT_EQ(r.lists[3].list.ms, 4000);
  EXPECT_EQ(r.lists[3].list.values,
            (std::vector<int32_t>{INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, 5}));
  EXPECT_EQ(r.lists[3].wall_ms, 1700000000000);
  EXPECT_TRUE(r.lists[4].new_channel);
  EXPECT_FALSE(r.lists[3].new_channel);
  EXPECT_EQ(r.lists[4].list.ms, -7);
  EXPECT_EQ(r.lists[4].wall_ms, 1700000600000);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0].before_list, 0u);
  EXPECT_EQ(r.lines[0].left, 640);
  EXPECT_EQ(r.lines[1].before_list, 4u);
  EXPECT_EQ(r.lines[1].right, -3);

  const auto starts = protocol::record_segments(w.bytes.data(), read.whole_bytes);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].offset, protocol::kBoxRecordFileHeaderBytes);  // with its line note
  EXPECT_EQ(starts[1].wall_ms, 1700000600000);
  // A segment with the header before it is a record of its own, with the line notes just
  // before its first list.
  std::string tail = BoxRecordEncoder::file_header() + w.bytes.substr(starts[1].offset);
  const auto alone = read_box_record(tail.data(), tail.size());
  EXPECT_EQ(alone.error, "");
  ASSERT_EQ(alone.record.lists.size(), 1u);
  EXPECT_EQ(alone.record.lists[0].list.values, (std::vector<int32_t>{1, 2, 3}));
  ASSERT_EQ(alone.record.lines.size(), 1u);
  EXPECT_EQ(alone.record.lines[0].left, 1920);
}

TEST(BoxRecord, ACutAtEveryByteGivesTheWholeListsBeforeIt) {
  const Written w = sample();
  for (std::size_t cut = protocol::kBoxRecordFileHeaderBytes; cut < w.bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const auto read = read_box_record(w.bytes.data(), cut);
    std::size_t whole = 0;
    while (whole < w.list_ends.size() && w.list_ends[whole] <= cut) ++whole;
    EXPECT_EQ(read.record.lists.size(), whole);
    EXPECT_LE(read.whole_bytes, cut);
    const bool at_an_end = read.whole_bytes == cut;
    EXPECT_EQ(read.error.empty(), at_an_end) << read.error;
    if (!at_an_end) {
      EXPECT_NE(read.error.find("cut short"), std::string::npos) << read.error;
    }
  }
}

TEST(BoxRecord, ADamagedByteStopsReadingAtItsEntry) {
  const Written w = sample();
  // Any change in the last list's bytes: the CRC, the length or the kind sees it.
  for (std::size_t at = w.list_ends[3]; at < w.list_ends[4]; ++at) {
    std::string damaged = w.bytes;
    damaged[at] = char(damaged[at] ^ 0x40);
    const auto read = read_box_record(damaged.data(), damaged.size());
    EXPECT_EQ(read.record.lists.size(), 4u) << "byte " << at;
    EXPECT_FALSE(read.error.empty()) << "byte " << at;
  }
}

TEST(BoxRecord, RefusesWhatIsNoRecordAndSkipsKindsItDoesNotKnow) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  std::string version2 = BoxRecordEncoder::file_header();
  version2[8] = 2;
  const std::string orphan = BoxRecordEncoder::file_header() + [] {
    BoxRecordEncoder e;
    e.segment(list(1, 1, 1, {}), 0, 0, false);
    return e.next(list(2, 2, 2, {1, 2, 3, 4}));
  }();
  for (const Case& c : std::vector<Case>{
           {"", "shorter than a record's header"},
           {std::string(16, 'x'), "not a box record (wrong magic)"},
           {version2, "a box record of version 2, this reader knows 1"},
           {orphan, "a list before any segment at byte 16"},
       }) {
    const auto read = read_box_record(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(read.error, c.error);
    EXPECT_TRUE(read.record.lists.empty());
  }

  // An entry of another kind, whole and with a good CRC, as a later writer might add, is skipped.
  const Written w = sample();
  std::string other = "Z";
  other += char(3);
  other += "abc";
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(other.data()), uInt(other.size()));
  for (int i = 0; i < 4; ++i) other.push_back(char(uint8_t(crc >> (8 * i))));
  const std::string bytes =
      w.bytes.substr(0, w.list_ends[0]) + other + w.bytes.substr(w.list_ends[0]);
  const auto read = read_box_record(bytes.data(), bytes.size());
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.record.lists.size(), w.list_ends.size());
  EXPECT_EQ(read.record.unknown_entries, 1u);
}

}  // namespace
