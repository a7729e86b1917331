// A peer process for the fault tests, for faults that need a process of their own:
//   fault-peer hold-port PORT   listen on PORT of all addresses and do nothing else
//   fault-peer stop-after-fps   a telemetry receiver on tripline's telemetry port that prints each
//   text on a
//                               line of its own and stops itself (SIGSTOP) right after the first
//                               fps message, in the middle of that report; its first line
//                               is "listening"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "endpoints.h"
#include "telemetry_message.h"

namespace {

int listen_on(uint32_t address, uint16_t port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, backlog) != 0) {
    std::fprintf(stderr, "fault-peer: cannot listen on port %u: %s\n", port, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// The text of one message: bytes up to the first zero byte, read until a whole message or the end.
std::string read_text(int fd) {
  std::string bytes;
  char chunk[protocol::kMessageSize];
  while (bytes.size() < sizeof chunk) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = recv(fd, chunk, sizeof chunk - bytes.size(), 0);
    if (n <= 0) break;
    bytes.append(chunk, std::size_t(n));
  }
  return bytes.substr(0, bytes.find('\0'));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold-port" && argc == 3) {
    listen_on(INADDR_ANY, uint16_t(std::atoi(argv[2])), 5);
    std::printf("holding port %s\n", argv[2]);
    std::fflush(stdout);
    for (;;) pause();
  }
  if (mode == "stop-after-fps" && argc == 2) {
    const int listener = listen_on(INADDR_LOOPBACK, protocol::kTelemetryPort, 16);
    std::printf("listening\n");
    std::fflush(stdout);
    bool stopped = false;
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const std::string text = read_text(fd);
      close(fd);
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
      const auto message = protocol::parse_text(text);
      if (!stopped && message && message->kind == protocol::Kind::fps) {
        stopped = true;
        raise(SIGSTOP);
      }
    }
  }
  std::fprintf(stderr, "usage: fault-peer hold-port PORT | fault-peer stop-after-fps\n");
  return 2;
}
