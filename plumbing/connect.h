// A TCP connection made within a deadline, so that a peer whose backlog is full or whose
// address drops packets cannot hold a tool up.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "descriptor.h"

namespace plumbing {

// A blocking, close-on-exec TCP socket connected to address within timeout. On failure an
// invalid Fd, and *error (when given) says why: the system's reason, or "timed out".
Fd connect_within(const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout,
                  std::string* error = nullptr);
Fd connect_within(const sockaddr_in& address, std::chrono::milliseconds timeout,
                  std::string* error = nullptr);

}  // namespace plumbing
