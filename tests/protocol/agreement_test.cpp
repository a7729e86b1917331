// tripline's own code keeps its contracts as constants and functions of its modules; tools and
// tests speak them through the protocol library. Where both hold the same fact, these tests
// prove that they agree, so that neither can drift: the ports and sizes, every message tripline
// formats, every command text it accepts, every log line it writes, and the record type.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "command.h"
#include "control.h"
#include "detection_record.h"
#include "endpoints.h"
#include "fake_platform.h"
#include "frame_format.h"
#include "log_line.h"
#include "pipeline.h"
#include "stdout_capture.h"
#include "telemetry.h"
#include "telemetry_message.h"
#include "tracker.h"

namespace {

static_assert(kTelemetryPort == protocol::kTelemetryPort, "telemetry port");
static_assert(kControlPort == protocol::kControlPort, "control port");
static_assert(kMessageSize == protocol::kMessageSize, "message size");
static_assert(kControlReadSize == protocol::kControlReadSize, "control read size");
static_assert(kLineNotPlaced == protocol::kLineNotPlaced, "line not placed");
static_assert(kPictureWidth == protocol::kFrameWidth && kPictureHeight == protocol::kFrameHeight,
              "picture size");
static_assert(kFrameRows == protocol::kFrameRows && kFrameBytes == protocol::kFrameBytes,
              "frame buffer");
static_assert(kRecordMinSize == protocol::kRecordMinSize, "shortest record");
static_assert(std::is_same<Detections, protocol::DetectionList>::value, "detection list");

TEST(Agreement, TheReceiverAddressTriplineFillsIn) {
  socket_init();
  EXPECT_EQ(info.sin_addr.s_addr, inet_addr(protocol::kReceiverAddress));
  EXPECT_EQ(ntohs(info.sin_port), protocol::kTelemetryPort);
}

// Every message tripline formats reads back as the same kind and value, and tripline's keywords
// are the library's.
TEST(Agreement, EveryMessageTriplineFormatsParsesBack) {
  const struct {
    int32_t type;
    protocol::Kind kind;
  } types[] = {{kMessageFps, protocol::Kind::fps},
               {kMessageCurrent, protocol::Kind::current},
               {kMessageCount, protocol::Kind::count},
               {kMessageInfo, protocol::Kind::info}};
  std::vector<int32_t> values{0, 1, -1, 9, 10, 2500, INT32_MAX, INT32_MIN};
  std::mt19937 random(8);
  for (int i = 0; i < 200; ++i) values.push_back(int32_t(random()));
  for (const auto& t : types) {
    EXPECT_STREQ(message_keyword(t.type), protocol::kind_name(t.kind));
    for (const int32_t value : values) {
      // tripline's send buffer keeps what earlier, longer texts left after the zero byte.
      char sent[kMessageSize];
      std::memset(sent, 'x', sizeof sent);
      ASSERT_GT(format_message(t.type, value, sent), 0);
      const protocol::Parsed parsed = protocol::parse_message(sent, sizeof sent);
      ASSERT_TRUE(parsed.message) << parsed.error;
      EXPECT_EQ(parsed.message->kind, t.kind);
      EXPECT_EQ(parsed.message->value, value);
      EXPECT_EQ(protocol::message_text(*parsed.message), sent);
    }
  }
}

class CommandAgreement : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override { tracker_reset_for_tests(); }
};

// The bytes of one read go through tripline's control server and through the library's grammar;
// both must see the same command (or none), and the line tripline logs must be the library's.
TEST_F(CommandAgreement, TriplineTakesExactlyTheCommandsOfTheGrammar) {
  std::vector<std::string> reads{
      "300lineleft",
      "900lineright",
      "capture",
      "5capture",
      "-1capture",
      " 0capture",
      "lineleft",
      "1920lineright",
      "-40lineleft",
      "+300lineleft",
      "\t\n\v\f\r300lineleft",
      "0x12Clineleft",
      "0X12Clineleft",
      "0454lineleft",
      "0300lineleft",
      "300 lineleft",
      "300lineleft\n",
      "300LINELEFT",
      " lineleft",
      "lineleft ",
      "0x1capture",
      "capture\n",
      "CAPTURE",
      "capturecapture",
      "300lineleft900lineright",
      std::string("300lineleft\0junk", 16),
      std::string("\0capture", 8),
      "",
      "x",
      "4294967596lineleft",
      "99999999999999999999lineleft",
      "-99999999999999999999lineleft",
      "0xlineleft",
      "-lineleft",
      "--5lineleft",
      "1e3lineleft",
      "0x lineleft",
      "300",
      "1lineleft\r\n::LOG_DBG:: [main][1]: Enter.",
      std::string(kControlReadSize, ' ') + "capture",  // the keyword lies beyond the one read
      std::string(kControlReadSize - 7, ' ') + "capture",
  };
  // Random texts over the bytes that matter to the grammar: digits, signs, keyword letters.
  const std::string alphabet = "0123456789x-+ \tlinerftcapu\n\x01\xff";
  std::mt19937 random(3);
  for (int i = 0; i < 200; ++i) {
    std::string bytes(random() % 24, '\0');
    for (char& c : bytes) c = alphabet[random() % alphabet.size()];
    reads.push_back(bytes);
  }
  for (const std::string& read : reads) {
    const std::string shown = protocol::escape_for_log(read);
    tracker_reset_for_tests();
    line_left = 11;
    line_right = 22;
    fake::dump_writes = 0;
    testsupport::StdoutCapture log;
    handle_received(read.data(), ssize_t(read.size()));

    const std::string text = protocol::command_text(read.data(), read.size());
    ASSERT_EQ(command_text(read.data(), ssize_t(read.size())), text) << shown;
    const auto command = protocol::parse_command(text);
    using Kind = protocol::Command::Kind;
    const bool left = command && command->kind == Kind::kLineLeft;
    const bool right = command && command->kind == Kind::kLineRight;
    EXPECT_EQ(line_left.load(), left ? command->value : 11) << shown;
    EXPECT_EQ(line_right.load(), right ? command->value : 22) << shown;
    EXPECT_EQ(fake::dump_writes.load(), command && command->kind == Kind::kCapture ? 1 : 0)
        << shown;

    const std::string logged = log.text();
    const auto line = protocol::parse_log_line(logged);
    ASSERT_TRUE(line) << logged;
    EXPECT_EQ(logged.size(), logged.find("\r\n") + 2) << "one line: " << logged;
    EXPECT_EQ(line->function, "socket_server");
    EXPECT_EQ(line->text, protocol::command_log_text(text));
  }
}

TEST(Agreement, LogEscapingOfEveryByte) {
  for (int c = 0; c < 256; ++c) {
    const std::string one(1, char(c));
    EXPECT_EQ(escape_for_log(one), protocol::escape_for_log(one)) << c;
  }
}

// Every box tripline decodes is logged in a line that reads back as that box, in the order
// the box list is published.
TEST(Agreement, TheDecodingStepsLinesReadBackAsThePublishedBoxes) {
  fake::reset();
  tracker_reset_for_tests();
  const protocol::DetectionList records{
      protocol::make_record(0, 0.9f, 0.25f, 0.5f, 0.75f, 1.0f),
      {1, 2, 3},  // too short: no box, no line
      protocol::make_record(0, 0.9f, 0.0f, 0.0f, 1.0f, 1.0f),
      protocol::make_record(0, 0.9f, 0.75f, 0.9f, 0.25f, 0.1f),
  };
  testsupport::StdoutCapture log;
  decode_detections(records);
  std::istringstream lines(log.text());
  std::vector<int> logged;
  int index = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto box = protocol::parse_dec_line(line);
    ASSERT_TRUE(box) << line;
    EXPECT_EQ(box->index, index == 0 ? 0 : index + 1) << "the index is the record's";
    ++index;
    logged.insert(logged.end(), {box->x1, box->y1, box->x2, box->y2});
  }
  ASSERT_EQ(fake::published.size(), 1u);
  EXPECT_EQ(fake::published[0], logged);
  tracker_reset_for_tests();
}

}  // namespace
