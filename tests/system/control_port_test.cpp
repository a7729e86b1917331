// The control server on port 8701, run in a child process: silent clients, restarts and a port
// that is taken.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "control.h"
#include "forked_child.h"
#include "loopback.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::connect_loopback;
using testsupport::count_lines_with;
using testsupport::ForkedChild;
using testsupport::send_text;
using testsupport::wait_until;

class ControlServerTest : public ::testing::Test {
 protected:
  std::string log_ = testsupport::make_temp_dir("control") + "/log.txt";
  bool served(const std::string& text, std::chrono::milliseconds within = 10s) {
    const std::string line = "Socket server got message: " + text + ".\r";
    return wait_until([&] { return count_lines_with(log_, line) > 0; }, within);
  }
  // Sends until the server is up: the first tries may be refused while it binds.
  bool send_when_listening(const std::string& text) {
    return wait_until([&] { return send_text(kControlPort, text); }, 10s);
  }
};

// Without a bounded read, a client that connects and says nothing holds up every later command.
TEST_F(ControlServerTest, SilentClientDelaysLaterCommandsOnlyBriefly) {
  ForkedChild server(socket_server, log_);
  const testsupport::Connection silent = connect_loopback(kControlPort, 10s);
  ASSERT_TRUE(silent.open());
  ASSERT_TRUE(wait_until([&] { return count_lines_with(log_, "[socket_server]") > 0; }, 10s));
  ASSERT_TRUE(send_text(kControlPort, "300lineleft"));
  EXPECT_TRUE(served("300lineleft", 8s)) << testsupport::read_file(log_);
  EXPECT_EQ(count_lines_with(log_, "Socket server got message: .\r"), 1);  // the silent one
}

// The client reads the end of the stream, never a byte; the server closes first, so its side of
// the connection lingers in TIME_WAIT. Without SO_REUSEADDR a restarted server could not bind
// for a minute.
TEST_F(ControlServerTest, RestartedServerBindsAtOnceAndClientGetsNoReply) {
  {
    ForkedChild server(socket_server, log_);
    const testsupport::Connection c = connect_loopback(kControlPort, 10s);
    ASSERT_TRUE(c.open());
    ASSERT_EQ(send(c.fd(), "1capture", 8, MSG_NOSIGNAL), 8);
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, int(testsupport::scaled(10s).count())), 1);
    char byte;
    EXPECT_EQ(recv(c.fd(), &byte, 1, 0), 0) << "the server must send nothing";
    ASSERT_TRUE(served("1capture"));
  }
  ForkedChild restarted(socket_server, log_);
  ASSERT_TRUE(send_when_listening("700lineright"));
  EXPECT_TRUE(served("700lineright", 5s)) << testsupport::read_file(log_);
  EXPECT_EQ(count_lines_with(log_, "Fail to"), 0) << testsupport::read_file(log_);
}

// A taken port: one line that says why, then the server comes up once the port is free.
TEST_F(ControlServerTest, TakenPortIsReportedAndRetried) {
  // The port is held by another process: a forked server would inherit a socket of ours.
  const std::string squatter_log = testsupport::make_temp_dir("squatter") + "/log.txt";
  ForkedChild squatter(
      [] {
        // SO_REUSEADDR on both sides still never lets two sockets listen on one port.
        const plumbing::Fd taken = testsupport::listen_loopback(kControlPort, 1);
        if (!taken.valid()) _exit(3);
        for (;;) pause();
      },
      squatter_log);
  ASSERT_TRUE(wait_until([] { return send_text(kControlPort, "x"); }, 10s));
  ForkedChild server(socket_server, log_);
  ASSERT_TRUE(wait_until([&] { return count_lines_with(log_, "Address already in use") > 0; }, 10s))
      << testsupport::read_file(log_);
  EXPECT_EQ(count_lines_with(log_, "[socket_server]["), 2);  // Enter, then one failure line
  squatter.kill();
  ASSERT_TRUE(send_when_listening("5capture"));
  EXPECT_TRUE(served("5capture")) << testsupport::read_file(log_);
  EXPECT_EQ(count_lines_with(log_, "Address already in use"), 1);  // logged once, not per try
  EXPECT_EQ(count_lines_with(log_, "Control socket listens on port 8701."), 1);
}

}  // namespace
