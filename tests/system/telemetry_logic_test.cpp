// Message texts, and sending that survives a peer that has closed and reset the connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "forked_child.h"
#include "loopback.h"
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
  uint16_t port = 0;
  const plumbing::Fd listener = testsupport::listen_loopback(0, 4, &port);
  ASSERT_TRUE(listener.valid());
  // The sender tells the receiver through this pipe that it has seen the FIN, so the reset comes
  // as a second event.
  int fin_seen[2];
  ASSERT_EQ(pipe2(fin_seen, O_CLOEXEC), 0);
  const plumbing::Fd fin_read(fin_seen[0]), fin_write(fin_seen[1]);
  const int wait_ms = int(testsupport::scaled(std::chrono::seconds(10)).count());
  const std::string out = testsupport::make_temp_dir("sigpipe") + "/out.txt";
  testsupport::ForkedChild child(
      [&] {
        signal(SIGPIPE, SIG_DFL);
        const testsupport::Connection c =
            testsupport::connect_loopback(port, std::chrono::seconds(5));
        if (!c.open()) _exit(3);
        // Wait for the receiver's FIN and then its reset, so that the send below meets a
        // connection whose writing side is gone.
        pollfd p{c.fd(), POLLRDHUP, 0};
        if (poll(&p, 1, wait_ms) != 1) _exit(5);
        if (write(fin_write.get(), "f", 1) != 1) _exit(6);
        p = pollfd{c.fd(), 0, 0};  // POLLHUP and POLLERR come whatever is asked for
        if (poll(&p, 1, wait_ms) != 1 || !(p.revents & POLLHUP)) _exit(7);
        char buffer[kMessageSize] = {};
        const bool sent = send_all(c.fd(), buffer, sizeof buffer);
        _exit(sent ? 4 : 0);
      },
      out);
  testsupport::Connection peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer.open());
  shutdown(peer.fd(), SHUT_WR);
  pollfd p{fin_read.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, wait_ms), 1) << "the sender never saw the FIN";
  peer.reset();
  const auto status = child.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the sender is stuck";
  EXPECT_FALSE(WIFSIGNALED(*status)) << "killed by signal " << WTERMSIG(*status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

}  // namespace
