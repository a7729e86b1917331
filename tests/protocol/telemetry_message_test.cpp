// Reading the telemetry messages and grouping them into reports.
#include "telemetry_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using protocol::Kind;

// Builds a full-size message: "25fps" fills bytes 0 to 4, byte 5 is zero and the filler follows.
// The text must be shorter than kMessageSize, or the copy and the zero byte would not fit.
std::string padded(const std::string& text) {
  std::string bytes(protocol::kMessageSize, '\x5a');  // filler carries no meaning
  std::memcpy(bytes.data(), text.data(), text.size());
  bytes[text.size()] = '\0';
  return bytes;
}

TEST(ParseMessage, WholeMessagesAndTheReasonsForRejecting) {
  // Kind and value count only where ok is true. The rejected rows carry fps and 0 as fillers.
  const struct {
    std::string bytes;
    bool ok;
    Kind kind;
    int32_t value;
  } cases[] = {
      {padded("25fps"), true, Kind::fps, 25},
      {padded("3current"), true, Kind::current, 3},
      {padded("0count"), true, Kind::count, 0},
      {padded("0info"), true, Kind::info, 0},
      {padded("-2147483648current"), true, Kind::current, INT32_MIN},
      {padded("2147483648current"), false, Kind::fps, 0},  // beyond int32
      {padded("fps"), false, Kind::fps, 0},                // no value
      {padded("025fps"), false, Kind::fps, 0},             // no leading zeros
      {padded("+5fps"), false, Kind::fps, 0},
      {padded("5 fps"), false, Kind::fps, 0},
      {padded("5FPS"), false, Kind::fps, 0},
      {padded("5lineleft"), false, Kind::fps, 0},
      {padded(""), false, Kind::fps, 0},
      {padded("-fps"), false, Kind::fps, 0},
      {padded("-0info"), false, Kind::fps, 0},                          // tripline writes 0 as "0"
      {std::string("25fps\0", 6), false, Kind::fps, 0},                 // short
      {std::string(protocol::kMessageSize, '1'), false, Kind::fps, 0},  // no zero byte
      {padded("25fps") + "x", false, Kind::fps, 0},                     // long
  };
  for (const auto& c : cases) {
    // The size is passed separately because it is checked as well: the row of six bytes has a
    // proper text and zero byte, yet is refused for being short.
    const protocol::Parsed parsed = protocol::parse_message(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(parsed.message.has_value(), c.ok) << c.bytes.substr(0, 20) << ": " << parsed.error;
    if (c.ok) {
      EXPECT_EQ(parsed.message->kind, c.kind);
      EXPECT_EQ(parsed.message->value, c.value);
    } else {
      EXPECT_FALSE(parsed.error.empty());
      // A reason must stay on one line, so that it can be logged without breaking the log's line
      // structure.
      EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
    }
  }
}

TEST(ReportAssembler, ReportsOnlyWholeReportsInOrder) {
  // One assembler serves the whole test, so every step depends on the state left by the steps
  // before it.
  protocol::ReportAssembler a;
  auto feed = [&](Kind kind, int32_t value) { return a.add({kind, value}); };
  EXPECT_FALSE(feed(Kind::count, 1).warning.empty());  // outside a report
  feed(Kind::fps, 25);
  feed(Kind::current, 3);
  feed(Kind::count, 2);
  // The info message closes the report and hands it over; its own value does not appear in the
  // checks.
  const auto done = feed(Kind::info, 0);
  ASSERT_TRUE(done.report);
  EXPECT_EQ(done.report->fps, 25);
  EXPECT_EQ(done.report->current, 3);
  EXPECT_EQ(done.report->count, 2);
  // A lost message breaks the report; the next fps starts a fresh one.
  feed(Kind::fps, 1);
  // Count arrives where current was due. That drops the open report, so the info after it yields
  // nothing, not a report with a gap.
  EXPECT_FALSE(feed(Kind::count, 9).warning.empty());
  EXPECT_FALSE(feed(Kind::info, 0).report);
  feed(Kind::fps, 2);
  EXPECT_FALSE(feed(Kind::fps, 4).warning.empty());  // cut short, restarts at this fps
  feed(Kind::current, 0);
  feed(Kind::count, 7);
  const auto second = feed(Kind::info, 0);
  ASSERT_TRUE(second.report);
  // The rate is 4 and not 2, which proves that the second fps replaced the report begun by the
  // first.
  EXPECT_EQ(second.report->fps, 4);
  EXPECT_EQ(second.report->count, 7);
}

}  // namespace

namespace {

TEST(MessageBytes, EveryKindAndTheExtremesReadBack) {
  for (const Kind kind : {Kind::fps, Kind::current, Kind::count, Kind::info}) {
    // INT32_MIN is the value to watch: its magnitude does not fit in int32_t, so code that negates
    // it or parses the digits before applying the sign would overflow.
    for (const int32_t value : {0, 1, -1, 25, INT32_MAX, INT32_MIN}) {
      const std::string bytes = protocol::message_bytes({kind, value});
      ASSERT_EQ(bytes.size(), protocol::kMessageSize);
      const protocol::Parsed parsed = protocol::parse_message(bytes.data(), bytes.size());
      ASSERT_TRUE(parsed.message) << parsed.error;
      EXPECT_EQ(parsed.message->kind, kind);
      EXPECT_EQ(parsed.message->value, value);
      EXPECT_EQ(protocol::parse_text(protocol::message_text({kind, value}))->value, value);
    }
  }
  // The longest text pairs the longest kind name with the longest number: 11 characters of
  // -2147483648 and 7 of "current" make 18. A new kind with a longer name would need kLongestText
  // raised.
  EXPECT_EQ(protocol::message_text({Kind::current, INT32_MIN}).size(), protocol::kLongestText);
}

}  // namespace
