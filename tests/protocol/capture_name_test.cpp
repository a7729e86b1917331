// Capture names: exactly what the emulation writes parses back, and nothing a reader must not
// serve (a temporary file, a path, a name of another program) passes for one.
#include "capture_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "scoped_variable.h"

namespace {

// Each good row goes through the formatter, then the parser, then the formatter again. The date
// and time fields are never compared one by one; a wrong one shows up in the second text.
TEST(CaptureName, FormatAndParseTable) {
  using protocol::CaptureName;
  const struct {
    CaptureName name;
    // The sequence is padded to at least six digits and never cut: 42 becomes 000042, while
    // 1234567 keeps its seven. Second 60 has to be accepted too, as the leap-second row shows.
    const char* text;
  } cases[] = {
      {{2026, 12, 18, 20, 0, 0, 123, 42}, "capture-20261218-200000.123-000042.png"},
      {{2026, 1, 2, 3, 4, 5, 6, 0}, "capture-20260102-030405.006-000000.png"},
      {{1999, 12, 31, 23, 59, 60, 999, 1234567}, "capture-19991231-235960.999-1234567.png"},
      {{2026, 12, 18, 20, 0, 0, 0, 18446744073709551615ull},
       "capture-20261218-200000.000-18446744073709551615.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol::capture_file_name(c.name), c.text);
    const auto back = protocol::parse_capture_file_name(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(protocol::capture_file_name(*back), c.text);
    EXPECT_EQ(back->sequence, c.name.sequence) << c.text;
    EXPECT_EQ(back->millisecond, c.name.millisecond) << c.text;
  }
  // The last row keeps the length of a valid name but moves the dash, leaving seven digits on each
  // side, so a check of length and digits alone would let it through.
  for (const char* bad : {
           "",
           "capture-.png",
           "other.png",
           "capture-20261218-200000.123-000042.png.tmp",
           ".capture-20261218-200000.123-000042.png.tmp",
           "../capture-20261218-200000.123-000042.png",
           "capture-20261218-200000.123-42.png",       // sequence shorter than 6 digits
           "capture-20261218-200000.123-0000042.png",  // padded beyond 6 digits
           "capture-20261218-200000.12-000042.png",    // milliseconds in 2 digits
           "capture-20261318-200000.123-000042.png",   // month 13
           "capture-20261200-200000.123-000042.png",   // day 0
           "capture-20261218-240000.123-000042.png",   // hour 24
           "capture-20261218-200000.123-000042.PNG",
           "capture-20261218-200000.123-000042.png ",
           "capture-20261218-200000.123--00042.png",
           "capture-20261218-200000.123-18446744073709551616.png",  // beyond 64 bits
           "capture-2026121-8200000.123-000042.png",
       }) {
    EXPECT_FALSE(protocol::parse_capture_file_name(bad)) << bad;
  }
}

TEST(CaptureName, FromTheWallClockInLocalTime) {
  // The zone must be set before the name is formatted. POSIX counts west as positive, so CET-1
  // lies one hour east of UTC and 20:51:02 is written as 215102.
  const testsupport::ScopedVariable zone("TZ", "CET-1");
  const timespec at{1797627062, 123456789};  // 2026-12-18T20:51:02.123Z
  EXPECT_EQ(protocol::capture_file_name(at, 7), "capture-20261218-215102.123-000007.png");
}

}  // namespace
