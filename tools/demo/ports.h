// Whether a TCP port is already held, found by trying to bind it (and letting go at once), so
// that nobody listening there sees a stray connection.
#pragma once

#include <cstdint>
#include <string>

namespace demo {

// True when binding address:port fails because someone holds it. Other failures throw
// std::runtime_error with the reason.
bool port_taken(const std::string& address, uint16_t port);

}  // namespace demo
