// tripline-receiver and tripline-ctl as real processes on ports of their own.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "loopback.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::count_lines_with;
using testsupport::Process;
using testsupport::read_file;
using testsupport::wait_until;

// Pads the text with zero bytes up to size, or cuts it there; the min keeps the copy inside the
// string. With "7fps" and size 10, four characters and six zero bytes are sent.
bool send_message(int port, const std::string& text, std::size_t size = 1024) {
  std::string bytes(size, '\0');
  std::memcpy(bytes.data(), text.data(), std::min(text.size(), size));
  return testsupport::send_text(uint16_t(port), bytes);
}

struct ReceiverTest : ::testing::Test {
  // dir must stay declared before out, whose initializer reads it.
  std::string dir = testsupport::make_temp_dir("receiver");
  std::string out = dir + "/out.txt";
  int port = testsupport::free_loopback_port();
  // An empty connection: reported as short and skipped.
  bool wait_listening() { return testsupport::connect_loopback(uint16_t(port), 10s).open(); }
};

// A malformed or short message must be skipped without stopping the receiver or breaking the
// grouping of the reports around it.
TEST_F(ReceiverTest, PrintsReportsAndSkipsBadMessages) {
  // Nothing signals this receiver: it has to end by itself after the second complete report, with
  // the timeout as a limit should a message go missing.
  Process receiver(
      {"tripline-receiver", "--port", std::to_string(port), "--csv", dir + "/r.csv", "--jsonl",
       dir + "/r.jsonl", "--reports", "2", "--timeout", testsupport::scaled_seconds(30)},
      {}, out);
  ASSERT_TRUE(wait_listening()) << read_file(out);
  // Each text travels on a connection of its own, and these four together make one report.
  for (const char* text : {"25fps", "3current", "2count", "0info"})
    ASSERT_TRUE(send_message(port, text));
  ASSERT_TRUE(send_message(port, "7fps", 10));        // short
  // This one has the full 1024 bytes, so it is refused for its text and not its length. The escape
  // byte must come out as the four characters \x1b in the output.
  ASSERT_TRUE(send_message(port, "\x1b[2Jgarbage"));  // malformed
  for (const char* text : {"14fps", "0current", "5count", "0info"})
    ASSERT_TRUE(send_message(port, text));
  const auto status = receiver.wait_exit(20s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << read_file(out);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(out);
  const std::string text = read_file(out);
  // total runs across reports: 2 after the first, then 2 + 5 = 7, which is also the crossings
  // figure in the summary.
  EXPECT_EQ(count_lines_with(out, " fps=25 current=3 count=2 total=2"), 1) << text;
  EXPECT_EQ(count_lines_with(out, " fps=14 current=0 count=5 total=7"), 1) << text;
  // Naming the 10 bytes keeps the empty connection from wait_listening, also reported as short,
  // out of this count.
  EXPECT_EQ(count_lines_with(out, "short message: 10 of 1024 bytes; skipped"), 1) << text;
  EXPECT_EQ(count_lines_with(out, "malformed message: \"\\x1b[2Jgarbage\"; skipped"), 1) << text;
  // The match stops before the skipped number, so it does not depend on how the listening probe is
  // counted.
  EXPECT_EQ(count_lines_with(out, "summary: reports=2 crossings=7 skipped="), 1) << text;
  const std::string csv = read_file(dir + "/r.csv");
  EXPECT_EQ(csv.rfind("time,fps,current,count,total\n", 0), 0u) << csv;
  // The time column differs on each run, so the row is matched from the comma that follows it.
  EXPECT_NE(csv.find(",25,3,2,2\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",14,0,5,7\n"), std::string::npos) << csv;
  EXPECT_EQ(count_lines_with(dir + "/r.jsonl", "\"count\":5,\"current\":0,\"fps\":14,"), 1)
      << read_file(dir + "/r.jsonl");
}

// A sender that connects and stalls must not stop the next sender's message.
TEST_F(ReceiverTest, StalledSenderAndSignalStillGiveTheSummary) {
  Process receiver({"tripline-receiver", "--port", std::to_string(port)}, {}, out);
  ASSERT_TRUE(wait_listening()) << read_file(out);
  // Connected before the four messages and kept open without sending a byte until the report is
  // out, so a receiver that waited for it without limit would never print total=4.
  testsupport::Connection stalled = testsupport::connect_loopback(uint16_t(port), 5s);
  ASSERT_TRUE(stalled.open());
  for (const char* text : {"1fps", "1current", "4count", "0info"})
    ASSERT_TRUE(send_message(port, text));
  // The signal may go out only once the report is complete; sent earlier, it could end the
  // receiver before the summary has a report to count.
  EXPECT_TRUE(wait_until([&] { return count_lines_with(out, "total=4") == 1; }, 15s))
      << read_file(out);
  stalled.close_now();
  receiver.signal(SIGTERM);
  const auto status = receiver.wait_exit(10s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << read_file(out);
  // The space after 4 keeps a longer number such as 40 from matching.
  EXPECT_EQ(count_lines_with(out, "summary: reports=1 crossings=4 "), 1) << read_file(out);
}

TEST_F(ReceiverTest, BadUseFailsWithOneLine) {
  // The port is occupied before the receiver starts and released only after it has exited, so its
  // bind cannot succeed in between.
  plumbing::Fd taken = testsupport::listen_loopback(uint16_t(port), 1);
  Process receiver({"tripline-receiver", "--port", std::to_string(port)}, {}, out);
  const auto status = receiver.wait_exit(10s);
  taken.reset();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_EQ(count_lines_with(out, "cannot listen on 127.0.0.1:"), 1) << read_file(out);
  EXPECT_EQ(count_lines_with(out, "Address already in use"), 1) << read_file(out);

  Process bad_option({"tripline-receiver", "--reports", "many"}, {}, dir + "/bad.txt");
  const auto bad = bad_option.wait_exit(10s);
  ASSERT_TRUE(bad && WIFEXITED(*bad));
  EXPECT_NE(WEXITSTATUS(*bad), 0);
}

struct CtlTest : ::testing::Test {
  std::string dir = testsupport::make_temp_dir("ctl");
  std::string out = dir + "/out.txt";
  // Blocks until the tool exits, so a test that plays the server must do so on another thread. The
  // result is -1 if the tool was killed by a signal or did not end in time, a value no exit status
  // can have.
  int run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"tripline-ctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process ctl(argv, {}, out);
    const auto status = ctl.wait_exit(20s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
};

// Each command must reach the server as exactly the text the server parses, in one piece.
TEST_F(CtlTest, SendsTheCommandTexts) {
  // Port 0 lets the kernel choose. The socket listens before the tool starts, so a connection made
  // before the thread reaches accept waits in the queue.
  uint16_t port = 0;
  const plumbing::Fd listener = testsupport::listen_loopback(0, 8, &port);
  ASSERT_TRUE(listener.valid());
  const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"left", "300"}, "300lineleft"},
      {{"right", "-40"}, "-40lineright"},
      {{"capture"}, "capture"},
      {{"raw", "0x12Clineleft "}, "0x12Clineleft "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--port", std::to_string(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string received;
    // received is shared without a lock, so it may be read only after the join. The poll is
    // bounded: if the tool never connects, the thread returns and the join cannot hang.
    std::thread server([&] {
      pollfd p{listener.get(), POLLIN, 0};
      if (poll(&p, 1, int(testsupport::scaled(15s).count())) != 1) return;
      const int fd = accept(listener.get(), nullptr, nullptr);
      char buffer[2048];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, std::size_t(n));
      // Reached once recv reports the end of the stream or an error. With all bytes read, this
      // close is an orderly one, unlike the one in AResetIsAFailure.
      close(fd);
    });
    const int status = run(args);
    server.join();
    EXPECT_EQ(status, 0) << read_file(out);
    EXPECT_EQ(received, c.text);
  }
}

// A server that resets the connection did not take the command, however far it got.
TEST_F(CtlTest, AResetIsAFailure) {
  uint16_t port = 0;
  const plumbing::Fd listener = testsupport::listen_loopback(0, 8, &port);
  ASSERT_TRUE(listener.valid());
  std::thread server([&] {
    pollfd p{listener.get(), POLLIN, 0};
    if (poll(&p, 1, int(testsupport::scaled(15s).count())) != 1) return;
    const int fd = accept(listener.get(), nullptr, nullptr);
    // Waits until command bytes have arrived. Closing a socket with unread data makes the kernel
    // send a reset, while closing it earlier would begin with an ordinary end of stream.
    pollfd data{fd, POLLIN, 0};
    poll(&data, 1, int(testsupport::scaled(15s).count()));
    close(fd);  // the command unread: a reset
  });
  const int status = run({"--port", std::to_string(port), "capture"});
  server.join();
  EXPECT_NE(status, 0);
  EXPECT_EQ(count_lines_with(out, "but the server reset the connection"), 1) << read_file(out);
}

TEST_F(CtlTest, RefusedConnectionAndBadInputFailWithOneLine) {
  // Nothing listens on this port, so the kernel refuses the connection and the tool need not wait
  // for a timeout.
  const int port = testsupport::free_loopback_port();
  EXPECT_NE(run({"--port", std::to_string(port), "left", "300"}), 0);
  EXPECT_EQ(count_lines_with(out, "Connection refused"), 1) << read_file(out);
  EXPECT_NE(run({"left", "three"}), 0);
  EXPECT_NE(run({"left"}), 0);
  EXPECT_NE(run({}), 0);
  EXPECT_EQ(run({"--help"}), 0);
}

}  // namespace
