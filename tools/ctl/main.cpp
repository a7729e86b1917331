// tripline-ctl: sends one command to tripline's control server (protocol/command.h, on the
// control port of protocol/endpoints.h); see --help.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "command.h"
#include "connect.h"
#include "endpoints.h"

namespace {

// The server answers nothing and closes after its one read; waiting for that close tells that
// the command was read. It may first serve a silent client for about 2 s.
constexpr int kConnectTimeoutMs = 3000;
constexpr int kCloseTimeoutMs = 5000;

// std::exit does not unwind the callers, so their locals are not destroyed; the socket closes when
// the process ends.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "tripline-ctl: %s\n", why.c_str());
  std::exit(1);
}

void send_command(const std::string& host, int port, const std::string& text) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Restricted to IPv4 by the hints. A failure here has its own error codes, which is why the text
  // comes from gai_strerror and not from errno.
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) fail("cannot resolve " + host + ": " + gai_strerror(rc));
  std::string error;
  const plumbing::Fd fd = plumbing::connect_within(
      found->ai_addr, found->ai_addrlen, std::chrono::milliseconds(kConnectTimeoutMs), &error);
  // Freed only after the connect, which reads the address out of this list, and before the check,
  // so that both outcomes release it. Just the first address found is tried.
  freeaddrinfo(found);
  if (!fd.valid()) fail("cannot connect to " + where + ": " + error);
  // One send: the server reads once, so a command split over two sends would be cut.
  const ssize_t sent = send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
  // A negative result has its reason in errno; a short count sets no errno, so it gets fixed words
  // instead. With MSG_NOSIGNAL a closed peer shows up here as an error rather than ending the
  // program by SIGPIPE.
  if (sent != ssize_t(text.size())) {
    fail("cannot send to " + where + ": " + (sent < 0 ? std::strerror(errno) : "short send"));
  }
  // Closes the sending half alone: the server sees the end of the input, while this side can still
  // receive the server's close.
  shutdown(fd.get(), SHUT_WR);
  pollfd p{fd.get(), POLLIN, 0};
  // 0 is the timeout and a negative value an error. A hang-up or a reset also wakes poll, though
  // only POLLIN is asked for, and recv below tells them apart.
  if (poll(&p, 1, kCloseTimeoutMs) <= 0) {
    fail("sent \"" + protocol::escape_for_log(text) + "\" to " + where +
         ", but the server did not close the connection");
  }
  char byte;
  // An orderly close makes recv return 0, which is success. A reset gives -1, and counts as a
  // failure only when reset_means_not_taken says so for a text of this length.
  if (recv(fd.get(), &byte, 1, 0) < 0 && protocol::reset_means_not_taken(text.size())) {
    fail("sent \"" + protocol::escape_for_log(text) + "\" to " + where +
         ", but the server reset the connection: " + std::strerror(errno));
  }
  std::printf("sent %s to %s\n", protocol::escape_for_log(text).c_str(), where.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Sends one command to tripline's control server. The server answers nothing; success\n"
      "prints \"sent TEXT to HOST:PORT\". Commands:\n"
      "  left N      place the left counting line at pixel N (sends \"N" +
          std::string(protocol::kLineLeftKeyword) +
          "\")\n"
          "  right N     place the right counting line at pixel N (sends \"N" +
          protocol::kLineRightKeyword +
          "\")\n"
          "  capture     ask for a capture of the latest frame (sends \"" +
          protocol::capture_command() +
          "\")\n"
          "  raw TEXT    send TEXT exactly as given\n" +
          std::to_string(protocol::kLineNotPlaced) +
          " means a line is not placed: counting is on only while neither line is there.",
      "tripline-ctl"};
  // Exactly one subcommand must be given, so one and only one of the assignments to text below
  // takes effect.
  app.require_subcommand(1);
  std::string host = protocol::kReceiverAddress;  // tripline runs on the same machine
  int port = protocol::kControlPort;
  app.add_option("--host", host, "host of the control server")->capture_default_str();
  app.add_option("--port", port, "TCP port of the control server")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  int32_t left = 0, right = 0;
  std::string raw;
  auto* left_cmd = app.add_subcommand("left", "place the left counting line");
  left_cmd->add_option("N", left, "horizontal pixel position")->required();
  auto* right_cmd = app.add_subcommand("right", "place the right counting line");
  right_cmd->add_option("N", right, "horizontal pixel position")->required();
  auto* capture_cmd = app.add_subcommand("capture", "ask for a capture");
  auto* raw_cmd = app.add_subcommand("raw", "send a text exactly as given");
  raw_cmd->add_option("TEXT", raw, "the command text")->required();
  // Returns from main on a parse error and also for --help, so nothing has been sent in either
  // case.
  CLI11_PARSE(app, argc, argv);

  std::string text;
  if (*left_cmd) text = protocol::line_left_command(left);
  if (*right_cmd) text = protocol::line_right_command(right);
  if (*capture_cmd) text = protocol::capture_command();
  if (*raw_cmd) text = raw;
  // Comes back only when the command went through; the failures it detects end the process with
  // status 1.
  send_command(host, port, text);
  return 0;
}
