// The command grammar as every client and reader of the control server applies it: which texts
// are commands, with what value, and how a text is written into the log.
#include "command.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using protocol::Command;
using Kind = protocol::Command::Kind;

TEST(ParseCommand, TheGrammarOfOneText) {
  const struct {
    std::string text;
    bool is_command;
    Kind kind;
    int32_t value;
  } cases[] = {
      {"300lineleft", true, Kind::kLineLeft, 300},
      {"900lineright", true, Kind::kLineRight, 900},
      {"capture", true, Kind::kCapture, 0},
      {"5capture", true, Kind::kCapture, 5},  // a capture ignores its number
      {"lineleft", true, Kind::kLineLeft, 0},
      {"0x528lineright", true, Kind::kLineRight, 1320},
      {"01130lineleft", true, Kind::kLineLeft, 600},  // octal
      {" +600lineleft", true, Kind::kLineLeft, 600},
      {"4294968616lineright", true, Kind::kLineRight, 1320},            // low 32 bits
      {"99999999999999999999lineleft", true, Kind::kLineLeft, -1},      // saturates at INT64_MAX
      {std::string("600lineleft\0x", 13), true, Kind::kLineLeft, 600},  // cut at the zero byte
      {"600 lineleft", false, Kind::kLineLeft, 0},
      {"600lineleft\n", false, Kind::kLineLeft, 0},  // what `echo 600lineleft | nc` sends
      {" lineleft", false, Kind::kLineLeft, 0},      // no number: the rest keeps the space
      {"0x1capture", false, Kind::kLineLeft, 0},     // 0x1ca, then "pture"
      {"CAPTURE", false, Kind::kLineLeft, 0},
      {"300lineleft900lineright", false, Kind::kLineLeft, 0},
      {"", false, Kind::kLineLeft, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = protocol::parse_command(c.text);
    ASSERT_EQ(parsed.has_value(), c.is_command) << protocol::escape_for_log(c.text);
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, c.kind) << c.text;
    EXPECT_EQ(parsed->value, c.value) << c.text;
  }
}

TEST(FormatCommand, PlainSpellingsParseBack) {
  const Command commands[] = {{Kind::kLineLeft, 600},       {Kind::kLineRight, 1320},
                              {Kind::kLineLeft, -40},       {Kind::kLineRight, INT32_MIN},
                              {Kind::kLineLeft, INT32_MAX}, {Kind::kCapture, 0}};
  for (const Command& c : commands) {
    const auto parsed = protocol::parse_command(protocol::format_command(c));
    ASSERT_TRUE(parsed) << protocol::format_command(c);
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->value, c.value);
  }
  EXPECT_EQ(protocol::line_left_command(300), "300lineleft");
  EXPECT_EQ(protocol::capture_command(), "capture");
}

TEST(CommandText, OneReadEndsAtItsFirstZeroByteOrAtTheReadSize) {
  EXPECT_EQ(protocol::command_text("300lineleft\0x", 13), "300lineleft");
  EXPECT_EQ(protocol::command_text("5captureXYZ", 8), "5capture");
  const std::string longer(protocol::kControlReadSize + 10, 'a');
  EXPECT_EQ(protocol::command_text(longer.data(), longer.size()).size(),
            protocol::kControlReadSize);
}

// A peer's bytes must neither forge a log line nor reach a terminal.
TEST(EscapeForLog, EverythingOutsidePrintableAsciiAndTheBackslash) {
  EXPECT_EQ(protocol::escape_for_log("a\r\nb\x1b[2J\\\x7f\xff"),
            "a\\x0d\\x0ab\\x1b[2J\\x5c\\x7f\\xff");
  EXPECT_EQ(protocol::escape_for_log(std::string("\0", 1)), "\\x00");
  const std::string printable = " ~!\"#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}";
  EXPECT_EQ(protocol::escape_for_log(printable), printable);
}

}  // namespace
