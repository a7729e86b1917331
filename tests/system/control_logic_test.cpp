// Command texts: forming them from one read, the number in front, the keywords, log escaping.
#include <gtest/gtest.h>

#include <string>

#include "control.h"
#include "fake_platform.h"
#include "stdout_capture.h"
#include "tracker.h"

namespace {

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_system_state(); }
  void TearDown() override { tracker_reset_for_tests(); }
};

TEST_F(CommandTest, TextsAndTheirEffects) {
  struct Case {
    std::string received;  // exactly the bytes of the one read
    int32_t left;
    int32_t right;
    int captures;
  };
  const int32_t unset = kLineNotPlaced;
  const Case cases[] = {
      {"300lineleft", 300, unset, 0},
      {"900lineright", unset, 900, 0},
      {"lineleft", 0, unset, 0},  // no number: value 0
      {"1920lineright", unset, 1920, 0},
      {"-40lineleft", -40, unset, 0},
      {"+300lineleft", 300, unset, 0},
      {" 300lineleft", 300, unset, 0},
      {"\t\n\v\f\r300lineleft", 300, unset, 0},
      {"0x12Clineleft", 300, unset, 0},
      {"0X12Clineleft", 300, unset, 0},
      {"0454lineleft", 300, unset, 0},
      {"0300lineleft", 192, unset, 0},  // a leading 0 is octal
      {"300 lineleft", unset, unset, 0},
      {"300lineleft\n", unset, unset, 0},
      {"300LINELEFT", unset, unset, 0},
      {" lineleft", unset, unset, 0},  // the rest is the whole text, space included
      {"capture", unset, unset, 1},
      {"5capture", unset, unset, 1},
      {"0x1capture", unset, unset, 0},  // 0x1ca, then "pture"
      {"300lineleft900lineright", unset, unset, 0},
      {std::string("300lineleft\0junk", 16), 300, unset, 0},
      {"", unset, unset, 0},
      {"4294967596lineleft", 300, unset, 0},           // low 32 bits
      {"99999999999999999999lineleft", -1, unset, 0},  // saturates at INT64_MAX
      {"-99999999999999999999lineleft", 0, unset, 0},  // INT64_MIN: low 32 bits are 0
      {"0xlineleft", unset, unset, 0},                 // the number is 0, the rest xlineleft
      {"-lineleft", unset, unset, 0},
      {"300", unset, unset, 0},
  };
  for (const Case& c : cases) {
    tracker_reset_for_tests();
    fake::dump_writes = 0;
    testsupport::StdoutCapture log;
    handle_received(c.received.data(), ssize_t(c.received.size()));
    EXPECT_EQ(line_left.load(), c.left) << '"' << escape_for_log(c.received) << '"';
    EXPECT_EQ(line_right.load(), c.right) << '"' << escape_for_log(c.received) << '"';
    EXPECT_EQ(fake::dump_writes.load(), c.captures) << '"' << escape_for_log(c.received) << '"';
    EXPECT_NE(log.text().find("Socket server got message: "), std::string::npos);
  }
}

TEST(CommandText, EndsAtTheFirstZeroByteOrTheLastByteReceived) {
  EXPECT_EQ(command_text("300lineleft\0x", 13), "300lineleft");
  EXPECT_EQ(command_text("5captureXYZ", 8), "5capture");  // bytes beyond the read are not text
  EXPECT_EQ(command_text("anything", 0), "");
  EXPECT_EQ(command_text("anything", -1), "");  // a failed or timed-out read
  const std::string full(kControlReadSize, 'a');
  EXPECT_EQ(command_text(full.data(), ssize_t(full.size())), full);
}

// Control bytes in a client's text must not forge log lines or reach a terminal.
TEST(EscapeForLog, EscapesEverythingOutsidePrintableAsciiAndTheBackslash) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"300lineleft", "300lineleft"},
      {" ~!\"#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}", " ~!\"#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}"},
      {"300lineleft\n", "300lineleft\\x0a"},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {"\x1b[2J", "\\x1b[2J"},
      {"back\\slash", "back\\x5cslash"},
      {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_for_log(c.text), c.logged);
}

TEST_F(CommandTest, LogLineCarriesTheEscapedTextUnderSocketServer) {
  testsupport::StdoutCapture log;
  const char forged[] = "1lineleft\r\n::LOG_DBG:: [main][1]: Enter.";
  handle_received(forged, ssize_t(sizeof forged - 1));
  const std::string text = log.text();
  EXPECT_EQ(text.find("::LOG_DBG:: [socket_server]["), 0u) << text;
  EXPECT_NE(text.find("]: Socket server got message: 1lineleft\\x0d\\x0a::LOG_DBG:: [main][1]: "
                      "Enter..\r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
