// A plain HTTP/1.1 client over loopback for the console's tests: every byte of a request as the
// test writes it (slow, oversized, malformed), and the reply read back whole. Timeouts are native
// time, scaled by the time factor (test_time.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "descriptor.h"

namespace testsupport {

struct HttpReply {
  int status = 0;  // 0: no reply
  std::string head, body;
  std::string header(const std::string& name) const;  // "" when absent
};

// A connection to 127.0.0.1:port, from the source address `from` when given (any 127.x.y.z),
// with a receive buffer of that size when given; invalid when it cannot be made.
plumbing::Fd http_connect(uint16_t port, const char* from = nullptr, int receive_buffer = 0);
// Writes request on fd and reads until the reply is whole (its Content-Length, or the close).
HttpReply http_exchange(int fd, const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
// One request on a connection of its own.
HttpReply http_request(uint16_t port, const std::string& request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
// "GET path HTTP/1.1" with a Host header of 127.0.0.1:port and nothing else.
std::string http_get(uint16_t port, const std::string& path);
// true once the server has closed fd (end of stream or reset) within timeout; what it sends
// meanwhile is dropped.
bool closed_by_server(int fd, std::chrono::milliseconds timeout);

}  // namespace testsupport
