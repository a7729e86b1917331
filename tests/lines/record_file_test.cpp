// The record on disk: a ring that keeps at least the hours asked and not much more, and never
// more bytes than allowed; a writer killed in the middle of an entry leaves a record that the
// next writer continues after its last whole entry.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "process.h"
#include "record_file.h"

namespace {

// The id fields are both n and the time is n * 200 ms, so a reader can tell from a list alone
// which call made it. The modulus keeps the box inside a 1920 px picture: at most x1 = 1899 and x2
// = 1919.
protocol::BoxList list_at(uint64_t n) {
  return {n, n, int64_t(n) * 200, {int32_t(n % 1900), 10, int32_t(n % 1900) + 20, 200}};
}

TEST(RecordFile, TheRingKeepsTheHoursAskedAndNoMoreThanASegmentBeyond) {
  const std::string dir = testsupport::make_temp_dir("ring");
  const std::string path = dir + "/boxes.record";
  int64_t now = 1700000000000;
  recordfile::RingLimits limits;  // one hour, segments of five minutes
  std::string error;
  // The clock captures now by reference, so stepping now in the loops below is what ages the ring;
  // no real time has to pass.
  auto writer = recordfile::RecordWriter::open(path, limits, &error, [&] { return now; });
  ASSERT_TRUE(writer) << error;
  ASSERT_EQ(writer->note_lines(600, 1300), "");
  // Three hours at 5 lists a second.
  uint64_t n = 1;
  // 10,800,000 ms in steps of 200 make 54,000 lists. The lists' own times advance by the same 200
  // ms as the clock, which lets the span be measured from them further down.
  for (; now < 1700000000000 + 3 * 3600 * 1000; now += 200)
    ASSERT_EQ(writer->add(list_at(n++), 0, false), "");
  // The writer is still open here, so this also requires that an entry can be read from disk once
  // add() has returned.
  const recordfile::Loaded loaded = recordfile::load(path);
  ASSERT_TRUE(loaded.opened);
  ASSERT_EQ(loaded.error, "");
  const auto& lists = loaded.record.lists;
  ASSERT_FALSE(lists.empty());
  const int64_t kept_ms = (lists.back().list.ms - lists.front().list.ms);
  EXPECT_GE(kept_ms, 3600 * 1000);
  // An hour, one segment and one list interval: 3,900,200 ms at most.
  EXPECT_LE(kept_ms, 3600 * 1000 + 5 * 60 * 1000 + 200);
  EXPECT_EQ(lists.back().list.list, n - 1);
  // Every list from the oldest kept on, none lost; the lines survive the cut.
  for (std::size_t i = 1; i < lists.size(); ++i)
    ASSERT_EQ(lists[i].list.list, lists[i - 1].list.list + 1);
  ASSERT_FALSE(loaded.record.lines.empty());
  EXPECT_EQ(loaded.record.lines.front().before_list, 0u);
  EXPECT_EQ(loaded.record.lines.front().right, 1300);
  // After old entries were dropped, bytes() has to tell the size of what is left, not the sum of
  // all that was written.
  EXPECT_EQ(uint64_t(std::filesystem::file_size(path)), writer->bytes());

  // A byte limit holds too, whatever the hours.
  limits.max_bytes = 64 * 1024;
  limits.segment_ms = 60 * 1000;
  auto small =
      recordfile::RecordWriter::open(dir + "/small.record", limits, &error, [&] { return now; });
  ASSERT_TRUE(small) << error;
  // 20,000 lists span 4,000 s, a little over the hour, and n runs on from the first ring, so this
  // record starts at a list number far above 1.
  for (int i = 0; i < 20000; ++i, now += 200) ASSERT_EQ(small->add(list_at(n++), 0, false), "");
  EXPECT_LE(std::filesystem::file_size(dir + "/small.record"), 64u * 1024);
  // A ring that threw everything away would pass the size check alone; this asks that the space is
  // used.
  EXPECT_GT(recordfile::load(dir + "/small.record").record.lists.size(), 1000u);
  std::filesystem::remove_all(dir);
}

TEST(RecordFile, ARecordCutAtEveryByteOfItsLastListIsContinuedAfterItsWholeEntries) {
  const std::string dir = testsupport::make_temp_dir("cut");
  const std::string whole = dir + "/whole.record";
  std::string error;
  {
    // The inner scope closes this writer before the size of its file is taken.
    auto writer = recordfile::RecordWriter::open(whole, std::nullopt, &error);
    ASSERT_TRUE(writer) << error;
    for (uint64_t n = 1; n <= 3; ++n) ASSERT_EQ(writer->add(list_at(n), 0, false), "");
  }
  const auto full = std::filesystem::file_size(whole);
  auto two = recordfile::RecordWriter::open(dir + "/two.record", std::nullopt, &error);
  for (uint64_t n = 1; n <= 2; ++n) ASSERT_EQ(two->add(list_at(n), 0, false), "");
  // Both files begin with the same two lists, so the size of this one is the offset at which the
  // third entry starts in the whole record.
  const auto before_last = two->bytes();
  // The first cut leaves exactly two whole entries; each later one leaves a torn third, up to one
  // byte short of complete.
  for (auto cut = before_last; cut < full; ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string path = dir + "/cut.record";
    // The round before left its own continued record under this name, hence the overwriting.
    std::filesystem::copy_file(whole, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(path, cut);
    const recordfile::Loaded read = recordfile::load(path);
    EXPECT_EQ(read.record.lists.size(), 2u);
    // Only the cut on the entry boundary reads without an error. A torn tail is reported, yet the
    // two lists before it are still returned.
    EXPECT_EQ(read.error.empty(), cut == before_last);
    auto again = recordfile::RecordWriter::open(path, std::nullopt, &error);
    ASSERT_TRUE(again) << error;
    // Number 9 instead of 3 proves that the third list read back is the new one and not remains of
    // the torn entry.
    ASSERT_EQ(again->add(list_at(9), 0, false), "");
    const recordfile::Loaded continued = recordfile::load(path);
    EXPECT_EQ(continued.error, "");
    ASSERT_EQ(continued.record.lists.size(), 3u);
    EXPECT_EQ(continued.record.lists[2].list.list, 9u);
  }
  std::filesystem::remove_all(dir);
}

TEST(RecordFile, RefusesLinksAndFilesThatAreNoRecord) {
  const std::string dir = testsupport::make_temp_dir("refuse");
  std::ofstream(dir + "/text") << "not a record at all\n";
  // The link's target does not exist, so an open that followed the link and created the file would
  // show up as dir/elsewhere below.
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), (dir + "/link").c_str()), 0);
  std::string error;
  EXPECT_FALSE(recordfile::RecordWriter::open(dir + "/text", std::nullopt, &error));
  EXPECT_NE(error.find("is not a box record"), std::string::npos) << error;
  EXPECT_FALSE(recordfile::RecordWriter::open(dir + "/link", std::nullopt, &error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere"));
  // The text is 20 bytes long with its newline: the refused file was neither truncated nor
  // appended to.
  EXPECT_EQ(std::filesystem::file_size(dir + "/text"), 20u);
  const recordfile::Loaded loaded = recordfile::load(dir + "/text");
  EXPECT_FALSE(loaded.opened);
  EXPECT_NE(loaded.error.find("wrong magic"), std::string::npos) << loaded.error;
  std::filesystem::remove_all(dir);
}

}  // namespace
