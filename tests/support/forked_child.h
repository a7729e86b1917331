// Shared by the system's tests: capturing the log, running a piece in a child process, loopback
// sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace systest {

// The system's state as at start-up, for each test's SetUp: the fake board's records, the
// counter's history and count, and the report counters.
void reset_system_state();

// Sends standard output to a file while it lives; text() flushes and reads what was written.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string text();

 private:
  std::string path_;
  int saved_ = -1;
};

// Runs body in a forked child with standard output (and error) appended to output_path; the
// child exits 0 when body returns. The destructor SIGKILLs and reaps it if it still runs.
class Child {
 public:
  Child(const std::function<void()>& body, const std::string& output_path);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Raw wait status once it ended within timeout, or -1.
  int wait_exit(std::chrono::milliseconds timeout);
  void kill();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A listening loopback socket on port (0: any free port); *bound_port gets the port.
int listen_loopback(int port, int backlog, int* bound_port = nullptr, bool reuse = true);
// A connected loopback client socket, or -1.
int connect_loopback(int port);
// Sends text and closes; false on failure.
bool send_text(int port, const std::string& text);

}  // namespace systest
