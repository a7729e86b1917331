// Control clients that misbehave: the server takes one read of at most 1024 bytes per connection,
// logs it escaped, answers nothing, is held up by no client for more than its read time-out, and
// goes on serving; the port taken at start-up is bound once it is free.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "fault_support.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

// A text of exactly `size` bytes whose last eight are a capture command: strtol skips the
// leading spaces, so the whole text is "5capture" to the server if it reads all of it.
std::string padded_capture(std::size_t size) { return std::string(size - 8, ' ') + "5capture"; }

std::string unescape(const std::string& logged) {
  std::string out;
  for (std::size_t i = 0; i < logged.size(); ++i) {
    if (logged[i] == '\\' && i + 3 < logged.size() && logged[i + 1] == 'x') {
      out += char(std::stoi(logged.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += logged[i];
    }
  }
  return out;
}

bool printable(const std::string& text) {
  for (const unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = char(random() & 0xff);
  bytes[0] = '\x1b';  // an escape sequence first: it must not reach a terminal as one
  return bytes;
}

class ControlFaults : public RunningTripline {
 protected:
  void start(bool warm_up = true) {
    ASSERT_NO_FATAL_FAILURE(start_tripline());
    if (warm_up) {
      // The first capture sets up what every later one reuses.
      ASSERT_TRUE(send_command("capture").closed_by_server);
      ASSERT_EQ(captures(), 1u);
    }
    take_footprint();
  }
  std::size_t captures() const { return folder_contents(board_.captures).captures.size(); }
  std::size_t texts() const { return control_texts(board_.log).size(); }
};

TEST_F(ControlFaults, OneReadOfAtMost1024BytesLoggedEscapedAndNoReply) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* name;
    std::string bytes;
    bool captures;
    std::string logged;  // the text as the server took it, before escaping
  };
  const std::string binary = noise(1024, 7);
  const std::string after_zero = "5capture" + std::string(1, '\0') + noise(300, 8);
  const Case cases[] = {
      {"no bytes", "", false, ""},
      {"one byte", "5", false, "5"},
      {"1023 bytes", padded_capture(1023), true, padded_capture(1023)},
      {"1024 bytes: all in the one read", padded_capture(1024), true, padded_capture(1024)},
      {"1025 bytes: the last byte is past the read", padded_capture(1025), false,
       padded_capture(1025).substr(0, 1024)},
      {"64 KiB", padded_capture(65536), false, padded_capture(65536).substr(0, 1024)},
      {"binary noise", binary, false, binary.substr(0, binary.find('\0'))},
      {"a command, a zero byte, then noise", after_zero, true, "5capture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t texts_before = texts(), captures_before = captures();
    const Delivery d = send_command(c.bytes);
    ASSERT_TRUE(d.connected);
    EXPECT_TRUE(d.closed_by_server) << "the server must close after its one read";
    EXPECT_EQ(d.reply_bytes, 0u) << "the server answers nothing";
    const std::vector<std::string> logged = control_texts(board_.log);
    ASSERT_EQ(logged.size(), texts_before + 1) << "one log line per connection";
    EXPECT_TRUE(printable(logged.back())) << "control bytes reached the log unescaped";
    EXPECT_EQ(unescape(logged.back()), c.logged);
    EXPECT_EQ(captures(), captures_before + (c.captures ? 1 : 0));
  }
  {
    SCOPED_TRACE("a peer that resets at once");
    const std::size_t texts_before = texts();
    Connection c = connect_loopback(kControlPort, 5s);
    ASSERT_TRUE(c.open());
    c.reset();
    ASSERT_TRUE(testsupport::wait_until([&] { return texts() == texts_before + 1; }, 5s));
    EXPECT_EQ(control_texts(board_.log).back(), "");
    const std::size_t captures_before = captures();
    EXPECT_TRUE(send_command("capture").closed_by_server);
    EXPECT_EQ(captures(), captures_before + 1);
  }
  expect_unharmed("after the texts");
}

// A client that connects and stays silent, or sends a byte a second, must not keep the next
// client's command waiting for longer than the server's read time-out (about 2 s); the silent
// one's connection is then reset.
TEST_F(ControlFaults, SilentOrSlowClientHoldsTheServerBriefly) {
  ASSERT_NO_FATAL_FAILURE(start());
  {
    SCOPED_TRACE("silent client");
    Connection silent = connect_loopback(kControlPort, 5s);
    ASSERT_TRUE(silent.open());
    const std::size_t captures_before = captures();
    const auto began = Clock::now();
    const Delivery d = send_command("capture", 15s);
    EXPECT_TRUE(d.closed_by_server);
    EXPECT_LT(Clock::now() - began, 6s);
    EXPECT_EQ(captures(), captures_before + 1);
    pollfd p{silent.fd(), POLLIN, 0};
    char byte;
    EXPECT_EQ(::poll(&p, 1, int(testsupport::scaled(5s).count())), 1)
        << "the silent client's connection was never closed";
    // A reset, not an end of stream: a command that set out but came after the time-out must
    // not look carried out to its client.
    errno = 0;
    EXPECT_EQ(::recv(silent.fd(), &byte, 1, MSG_DONTWAIT), -1) << "the server sent a byte or a FIN";
    EXPECT_EQ(errno, ECONNRESET);
  }
  {
    SCOPED_TRACE("a byte a second");
    Connection slow = connect_loopback(kControlPort, 5s);
    ASSERT_TRUE(slow.open());
    const std::string command = "5capture";
    std::atomic<bool> done{false};
    std::thread dribble([&] {
      for (const char c : command) {
        if (done || ::send(slow.fd(), &c, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(1s);
      }
    });
    ASSERT_TRUE(wait_log(board_.log, "Socket server got message: 5.", 1, 5s))
        << "the first byte is the whole command text";
    const std::size_t captures_before = captures();
    const auto began = Clock::now();
    EXPECT_TRUE(send_command("capture", 15s).closed_by_server);
    EXPECT_LT(Clock::now() - began, 6s);
    done = true;
    dribble.join();
    EXPECT_EQ(captures(), captures_before + 1) << "only the fast client's command is carried out";
  }
  expect_unharmed("after silent and slow clients");
}

// 1,000 connections at once against a backlog of 5: nothing breaks, every descriptor is given
// back, and a command after the flood is carried out.
TEST_F(ControlFaults, FloodOfAThousandConnections) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1200) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 1200)
    GTEST_SKIP() << "cannot open 1,000 sockets: descriptor limit " << files.rlim_cur;
  ASSERT_NO_FATAL_FAILURE(start());
  const std::size_t texts_before = texts();
  {
    std::vector<Connection> flood;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kControlPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 1000; ++i) {
      flood.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(flood.back().open());
      ::connect(flood.back().fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    std::this_thread::sleep_for(500ms);
    for (Connection& c : flood) ::send(c.fd(), "junk", 4, MSG_NOSIGNAL);
    std::this_thread::sleep_for(500ms);
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (i % 2) flood[i].reset();  // half leave with a reset, half with a FIN
    }
  }
  const std::size_t captures_before = captures();
  const Delivery d = send_command("capture", 30s);
  EXPECT_TRUE(d.closed_by_server);
  EXPECT_EQ(captures(), captures_before + 1);
  const std::size_t flood_texts = texts() - texts_before - 1;
  EXPECT_LE(flood_texts, 1000u) << "more log lines than connections";
  // The kernel may still complete connections of the flood after it (from the full backlog);
  // the server takes them one at a time, each for up to its read time-out, so one socket after
  // another can hold a descriptor for longer than 5 s (seen under load). A leak never settles.
  expect_unharmed("after the flood", 30s);
}

// Port 8701 held by another process when tripline starts: one log line, the frame loop runs
// without the server, and once the port is free the server listens and takes commands.
TEST_F(ControlFaults, PortTakenAtStartUpIsBoundOnceFreed) {
  const std::string holder_out = board_.file("holder.out");
  Process holder({"fault-peer", "hold-port", std::to_string(kControlPort)}, {}, holder_out);
  ASSERT_TRUE(wait_log(holder_out, "holding port", 1, 5s)) << testsupport::read_file(holder_out);
  ASSERT_NO_FATAL_FAILURE(start(false));
  const std::string failure = "Fail to bind the control socket on port 8701";
  ASSERT_TRUE(wait_log(board_.log, failure, 1, 10s));
  ASSERT_TRUE(frames_.loop_runs(50)) << "the frame loop waits for the control server";
  EXPECT_EQ(log_count(board_.log, failure), 1) << "a port taken for long must not flood the log";
  holder.kill();
  ASSERT_TRUE(wait_log(board_.log, "Control socket listens on port 8701.", 1, 10s));
  take_footprint();  // now with its listening socket
  EXPECT_TRUE(send_command("capture").closed_by_server);
  EXPECT_EQ(captures(), 1u);
  expect_unharmed("after the port was freed");
}

}  // namespace
}  // namespace faults
