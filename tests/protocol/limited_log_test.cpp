// The limit on the lines about one shared-memory object: a hostile peer that makes the reader
// drop and attach again every few milliseconds must not fill the log, and the log's last word
// must still be true.
#include "limited_log.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(LimitedLog, SaysAtMostItsLinesAWindowThenHowManyItLeftOutAndTheLast) {
  std::vector<std::string> said;
  protocol::LimitedLog log([&](const std::string& line) { said.push_back(line); }, "object /x", 3,
                           100);
  log.say("attached");
  log.say("attached");  // a repeat of the last line is never said again
  for (int i = 0; i < 10; ++i) log.say(i % 2 ? "attached" : "dropped");
  ASSERT_EQ(said, (std::vector<std::string>{"attached", "dropped", "attached"}));
  log.flush();  // the window is not over yet
  EXPECT_EQ(said.size(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  log.flush();
  ASSERT_EQ(said.size(), 5u);
  EXPECT_EQ(said[3], "8 more lines about object /x left out in 100 ms; the last:");
  EXPECT_EQ(said[4], "attached");
  log.say("dropped");  // a new window, with room again
  EXPECT_EQ(said.back(), "dropped");
}

}  // namespace
