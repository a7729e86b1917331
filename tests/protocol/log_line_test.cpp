// Reading tripline's log: only whole lines of its one form, and the decoding step's box lines
// exactly as it writes them.
#include "log_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ParseLogLine, WholeLinesOnly) {
  // In the rows with ok false, the last three fields are only fillers: the loop moves on before it
  // compares them.
  const struct {
    std::string line;
    bool ok;
    const char* function;
    int number;
    const char* text;
  } cases[] = {
      {"::LOG_DBG:: [main][42]: Enter.\r\n", true, "main", 42, "Enter."},
      {"::LOG_DBG:: [main][42]: Enter.\r", true, "main", 42, "Enter."},  // after getline
      {"::LOG_DBG:: [socket_send][7]: Send Message: 3fps", true, "socket_send", 7,
       "Send Message: 3fps"},
      {"::LOG_DBG:: [main][1]: ", true, "main", 1, ""},
      // A control text that looks like a line stays text of the line it is in.
      {"::LOG_DBG:: [socket_server][9]: Socket server got message: x]: dec[0].", true,
       "socket_server", 9, "Socket server got message: x]: dec[0]."},
      {"board: detector loaded", false, "", 0, ""},
      {"::LOG_DBG:: [][3]: x", false, "", 0, ""},
      {"::LOG_DBG:: [main][]: x", false, "", 0, ""},
      {"::LOG_DBG:: [main][4x]: x", false, "", 0, ""},
      {"::LOG_DBG:: [main][4] x", false, "", 0, ""},
      {" ::LOG_DBG:: [main][4]: x", false, "", 0, ""},
      {"::LOG_DBG::", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = protocol::parse_log_line(c.line);
    // A row that should fail but parses, or the reverse, ends the test here, so the optional is
    // read below only when it holds a line.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->function, c.function);
    EXPECT_EQ(parsed->line, c.number);
    EXPECT_EQ(parsed->text, c.text);
  }
  const protocol::LogLine line{"socket_init", 12, "Fail to create a socket."};
  EXPECT_EQ(protocol::format_log_line(line),
            "::LOG_DBG:: [socket_init][12]: Fail to create a socket.\r\n");
  // The formatter adds the carriage return and newline and the parser takes them off, so the text
  // compares equal to the one that went in.
  EXPECT_EQ(protocol::parse_log_line(protocol::format_log_line(line))->text, line.text);
}

TEST(ParseDecLine, OnlyTheDecodingStepsLinesUnderMain) {
  // The four numbers are x1, y1, x2, y2 in that order. Checking the first and the last, 1440 and
  // 108, catches a parser that swaps the two corners or the two axes. The trailing carriage return
  // is what getline leaves behind.
  const auto box =
      protocol::parse_dec_line("::LOG_DBG:: [main][88]: dec[2]: (1440,972), (480,108)\r");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->index, 2);
  EXPECT_EQ(box->x1, 1440);
  EXPECT_EQ(box->y2, 108);
  // Both socket_server rows carry box text under the wrong function. In the longer one a client's
  // command imitates a box line, so a parser that searched for "dec[" anywhere in the line would
  // report a box that was never decoded.
  for (const char* bad : {
           "::LOG_DBG:: [main][88]: dec[2]: (1440,972), (480",
           "::LOG_DBG:: [main][88]: dec[0]: (1,2), (3,4) and more",
           "::LOG_DBG:: [main][88]: dec[0]: ( 1,2), (3,4)",  // not how tripline writes it
           "::LOG_DBG:: [main][88]: dec[0]: (1,2),(3,4)",
           "::LOG_DBG:: [socket_server][1]: dec[0]: (1,2), (3,4)",
           "::LOG_DBG:: [socket_server][1]: Socket server got message: x]: dec[0]: (1,2), (3,4).",
           "board: dec[0]: (1,2), (3,4)",
       })
    EXPECT_FALSE(protocol::parse_dec_line(bad)) << bad;
}

TEST(CommandLogText, EscapesTheCommand) {
  // The closing full stop belongs to the log text, not to the command. In the next check the two
  // control bytes become eight visible characters, which keeps the entry on one line.
  EXPECT_EQ(protocol::command_log_text("300lineleft"), "Socket server got message: 300lineleft.");
  EXPECT_EQ(protocol::command_log_text("1\r\n"), "Socket server got message: 1\\x0d\\x0a.");
}

}  // namespace
