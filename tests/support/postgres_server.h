// A PostgreSQL 15 of the test's own (Debian's server): a cluster made by initdb in the test's
// folder, serving on a Unix socket in that folder alone (no TCP), trust authentication.
//
// initdb and the server refuse to run as root, and inside the tests' user namespace only uid 0
// is mapped unless the test runs through private-net.sh --users (host root only): then the
// server runs as the host's postgres user (setpriv), and the test's root reaches its socket in a
// folder of mode 755. Without that, available() says why and the test skips.
//
// A server run as another user loses the parent-death signal, so each start runs a watchdog in
// the server's process group that kills the group once the test's process is gone.
#pragma once

#include <memory>
#include <string>

#include "process.h"

namespace testsupport {

class PostgresServer {
 public:
  // "" when a server can be run here, else why not.
  static std::string unavailable();
  // Makes the cluster in dir/pg (socket in dir/pg-socket) and starts it.
  explicit PostgresServer(const std::string& dir);
  ~PostgresServer();
  // Starts it and waits until it takes connections; throws std::runtime_error if it does not.
  void start();
  // SIGKILL to the server and every process of it.
  void kill();
  // SIGTERM ("smart" shutdown is too polite for a test: fast, via SIGINT).
  void stop();
  // postgresql:///postgres?host=SOCKET&user=postgres
  std::string url() const;
  // The rows of the query's answer, one a line, columns joined with '|'; throws
  // std::runtime_error with the server's message when it fails.
  std::string query(const std::string& sql) const;
  std::string log() const;

 private:
  std::string dir_, data_, socket_;
  std::unique_ptr<Process> process_;
};

}  // namespace testsupport
