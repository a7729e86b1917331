// The two TCP endpoints of tripline. tripline connects to its telemetry receiver at
// kReceiverAddress:kTelemetryPort once per message, and serves commands on kControlPort on all
// local addresses. Spoken by tripline (which keeps these as constants of its telemetry and
// control modules; a test checks that they agree), tripline-receiver, tripline-ctl, the demo, the
// soak, the fault peers and the tests. Both ports are fixed: one tripline per machine.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace protocol {

constexpr uint16_t kTelemetryPort = 8700;
constexpr uint16_t kControlPort = 8701;
// The receiver is always on the same machine.
constexpr const char* kReceiverAddress = "127.0.0.1";

// An IPv4 loopback address with the given port, ready for bind or connect.
sockaddr_in loopback_address(uint16_t port);

}  // namespace protocol
