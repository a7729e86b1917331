// Which capture the page shows: a planted name or a clock set back must not win, and the
// console's own refresh captures are never listed as the operator's.
#include "capture_choice.h"

#include <gtest/gtest.h>

namespace {

using namespace console;

CaptureFile file(const char* name, uint64_t frame, int64_t name_ms, int64_t mtime_ms, uint64_t seen,
                 bool refresh = false) {
  return CaptureFile{name, frame, name_ms, mtime_ms, seen, refresh};
}

TEST(CaptureChoice, NameTimeReadsBackAsWritten) {
  const timespec at{1797627062, 123000000};
  const auto parsed = protocol::parse_capture_file_name(protocol::capture_file_name(at, 42));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(capture_name_ms(*parsed), 1797627062123);
}

TEST(CaptureChoice, NewestTable) {
  const int64_t t = 1797627062000;
  struct Case {
    const char* what;
    std::vector<CaptureFile> files;
    const char* newest;  // nullptr: none
  };
  const Case cases[] = {
      {"none", {}, nullptr},
      {"the later file of one look",
       {file("a", 10, t, t + 100, 1), file("b", 20, t + 5000, t + 5100, 1)},
       "b"},
      {"a planted name from the future is not chosen",
       {file("real", 10, t, t + 100, 1), file("planted", 999999, t + 86400000, t + 200, 2)},
       "real"},
      {"nor one whose file is far older than its name",
       {file("real", 10, t, t + 100, 1), file("copied", 11, t + 1000, t - 3600000, 2)},
       "real"},
      {"the clock set back: what arrived last wins over a later time",
       {file("before", 500, t, t + 100, 1), file("after", 20, t - 3600000, t - 3599900, 2)},
       "after"},
      {"one look, one moment: the higher frame",
       {file("lower", 10, t, t + 100, 3), file("higher", 11, t, t + 100, 3)},
       "higher"},
      {"only untrusted ones", {file("planted", 1, t, t + 600000, 1)}, nullptr},
  };
  for (const Case& c : cases) {
    const auto newest = newest_capture(c.files);
    if (!c.newest) {
      EXPECT_FALSE(newest) << c.what;
    } else {
      ASSERT_TRUE(newest) << c.what;
      EXPECT_EQ(newest->name, c.newest) << c.what;
    }
  }
}

TEST(CaptureChoice, KeptCapturesAreTheOperatorsNewestFirst) {
  const int64_t t = 1797627062000;
  const std::vector<CaptureFile> files = {
      file("ours", 30, t + 3000, t + 3000, 3, true), file("old", 10, t, t, 1),
      file("new", 20, t + 2000, t + 2000, 2), file("planted", 99, t, t + 900000, 2)};
  std::vector<std::string> names;
  for (const CaptureFile& f : kept_captures(files, 2)) names.push_back(f.name);
  // Listed by arrival and file time; the planted one is listed (it is in the folder), never shown.
  EXPECT_EQ(names, (std::vector<std::string>{"planted", "new"}));
  EXPECT_EQ(kept_captures(files, 10).size(), 3u);
}

}  // namespace
