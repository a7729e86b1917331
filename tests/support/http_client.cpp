/*
 * Sends request bytes exactly as given over a loopback socket and collects what comes back.
 * http_request chains http_connect and http_exchange on a connection of its own; a test that needs
 * the descriptor calls those itself and may finish with closed_by_server. Both reading loops fix
 * one deadline at the start and give each poll only what is left of it.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>

#include "loopback.h"
#include "test_time.h"

namespace testsupport {

namespace {
using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait for ever"; once the deadline has
// passed, 0 makes it report only what is ready already.
int left_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}
}  // namespace

// The search starts at the first line end, which skips the status line. Each pass takes the text
// between two line ends, and the last line runs to the end of head.
std::string HttpReply::header(const std::string& name) const {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end == std::string::npos ? end : end - at - 2);
    const std::size_t colon = line.find(':');
    // Comparing the colon's position with the name's length rules out longer and shorter names
    // before the caseless compare: Content-Length matches only a line whose colon is at index 14.
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
      return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    at = end;
  }
  return "";
}

plumbing::Fd http_connect(uint16_t port, const char* from, int receive_buffer) {
  plumbing::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Set before connect, since TCP settles its window scaling in the handshake.
  if (receive_buffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (from) {
    // The source port stays 0, so the kernel picks one.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      return plumbing::Fd();
    }
  }
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return plumbing::Fd();
  }
  return fd;
}

HttpReply http_exchange(int fd, const std::string& request, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + scaled(timeout);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before it has read everything
    sent += std::size_t(n);
  }
  std::string in;
  HttpReply reply;
  char chunk[16384];
  for (;;) {
    const std::size_t split = in.find("\r\n\r\n");
    if (split != std::string::npos) {
      reply.head = in.substr(0, split);
      reply.body = in.substr(split + 4);
      const std::string length = reply.header("Content-Length");
      // Without a Content-Length the loop goes on until the close, an error or the deadline.
      if (!length.empty() && reply.body.size() >= std::strtoull(length.c_str(), nullptr, 10)) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left_ms(deadline)) <= 0) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    in.append(chunk, std::size_t(n));
  }
  // No blank line came, so whatever did arrive is handed over as the head.
  if (reply.head.empty()) reply.head = in;
  // In "HTTP/1.1 200 OK" the code begins at index 9, after the eight characters of the version and
  // a space.
  if (in.size() > 12 && in.compare(0, 5, "HTTP/") == 0) reply.status = std::atoi(in.c_str() + 9);
  return reply;
}

HttpReply http_request(uint16_t port, const std::string& request,
                       std::chrono::milliseconds timeout) {
  const plumbing::Fd fd = http_connect(port);
  if (!fd.valid()) return HttpReply();
  return http_exchange(fd.get(), request, timeout);
}

std::string http_get(uint16_t port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

bool closed_by_server(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + scaled(timeout);
  char discard[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left_ms(deadline)) <= 0) return false;
    if (::recv(fd, discard, sizeof discard, 0) <= 0) return true;
  }
}

}  // namespace testsupport
