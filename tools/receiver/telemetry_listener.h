// tripline's telemetry port (protocol/endpoints.h, protocol/telemetry_message.h): one message per
// connection, read within a time-out so that a sender that stalls cannot hold up the next one,
// checked and grouped into reports. One connection at a time, from the receiver's loop.
#pragma once

#include <optional>
#include <string>

#include "descriptor.h"
#include "telemetry_message.h"

namespace receiver {

class TelemetryListener {
 public:
  // Listens on the receiver's address; throws std::runtime_error with one line when it cannot.
  explicit TelemetryListener(int port);

  struct Event {
    std::optional<protocol::Message> message;  // a whole message came
    std::optional<protocol::Report> report;    // and completed this report
    std::string problem;  // why a message was skipped or broke a report; "" when none
    std::string line;     // the problem as the line to log
  };
  // Waits up to timeout_ms for a connection and reads its message; an empty event when none came.
  Event next(int timeout_ms);

 private:
  plumbing::Fd listener_;
  protocol::ReportAssembler assembler_;
};

}  // namespace receiver
