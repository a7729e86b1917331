// Message texts, and sending that survives a peer that has closed and reset the connection.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "helpers.h"
#include "process.h"
#include "telemetry.h"

namespace {

TEST(FormatMessage, TextsOfEveryTypeAndValue) {
  const struct {
    int32_t type;
    int32_t value;
    const char* text;
  } cases[] = {
      {kMessageFps, 25, "25fps"},
      {kMessageCurrent, 3, "3current"},
      {kMessageCount, 2, "2count"},
      {kMessageInfo, 0, "0info"},
      {kMessageFps, 0, "0fps"},  // a 0 is the digit, never an empty text
      {kMessageCount, -7, "-7count"},
      {kMessageCurrent, INT32_MAX, "2147483647current"},
      {kMessageCurrent, INT32_MIN, "-2147483648current"},  // the longest text, 18 bytes
  };
  for (const auto& c : cases) {
    char out[kMessageSize];
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(format_message(c.type, c.value, out), int(std::strlen(c.text)));
    EXPECT_STREQ(out, c.text);
  }
  char out[kMessageSize] = {};
  EXPECT_EQ(format_message(4, 1, out), -1);
  EXPECT_EQ(format_message(-1, 1, out), -1);
  EXPECT_EQ(out[0], '\0');
}

// Without MSG_NOSIGNAL a send on a connection that the receiver closed and then reset raises
// SIGPIPE, whose default action ends the whole process.
TEST(SendAll, PeerThatClosedAndResetDoesNotKillTheProcess) {
  int port = 0;
  const int listener = systest::listen_loopback(0, 4, &port);
  ASSERT_GE(listener, 0);
  const std::string out = testsupport::make_temp_dir("sigpipe") + "/out.txt";
  systest::Child child(
      [&] {
        signal(SIGPIPE, SIG_DFL);
        const int fd = systest::connect_loopback(port);
        if (fd < 0) _exit(3);
        // Wait for the receiver's FIN and then its reset, so that the send below meets a
        // connection whose writing side is gone.
        pollfd p{fd, POLLRDHUP, 0};
        poll(&p, 1, 10000);
        usleep(200 * 1000);
        char buffer[kMessageSize] = {};
        const bool sent = send_all(fd, buffer, sizeof buffer);
        _exit(sent ? 4 : 0);
      },
      out);
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  shutdown(peer, SHUT_WR);
  usleep(50 * 1000);
  const linger reset{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(peer);
  close(listener);
  const int status = child.wait_exit(std::chrono::seconds(20));
  ASSERT_NE(status, -1) << "the sender is stuck";
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
