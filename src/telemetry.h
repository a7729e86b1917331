// Telemetry: about every ten seconds the frame loop reports the frame rate, the detections of the
// latest frame and the crossing count to a receiver on 127.0.0.1:8700, one TCP connection and one
// 1024-byte message per value.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// Every message is exactly this long: the text, a zero byte, then filler.
constexpr std::size_t kMessageSize = 1024;
constexpr int kTelemetryPort = 8700;
// A report is due once more than this has passed since the window start.
constexpr int64_t kReportWindowMs = 10000;
// The rate is passes divided by this, whatever the window's real length.
constexpr int32_t kFpsDivisor = 10;
// One message's connection and send together get this long; a message that misses it is lost
// like a failed connection, so a report holds the frame loop at most four times as long (about
// 250 ms). On loopback a live receiver's kernel completes a connection in microseconds, accepted
// or not, and 1024 bytes fit a fresh socket's buffer, so nothing a live receiver would take is
// lost.
constexpr int kMessageBoundMs = 60;

// Type codes of socket_send.
constexpr int32_t kMessageInfo = 0;
constexpr int32_t kMessageCount = 1;
constexpr int32_t kMessageCurrent = 2;
constexpr int32_t kMessageFps = 3;

extern int32_t dax_telemetry_fps;
extern int32_t dax_telemetry_current;
extern int sockfd;
extern char message[kMessageSize];
extern sockaddr_in info;

// Checks that sockets can be made (exit status -1 if not) and fills the receiver's address.
void socket_init();
// One message on a connection of its own; a failed or timed-out connection loses it.
void socket_send(int32_t type, int32_t value);
// End of every pass: counts the frame and, once the window has run out, sends the four messages
// and moves report_start to this pass's clock reading.
void report_step(std::size_t records, int64_t& report_start);

// The keyword of a type code ("info", "count", "current", "fps"), or nullptr for another code.
const char* message_keyword(int32_t type);
// Writes the message text and its zero byte to the start of out (kMessageSize bytes); returns
// the text's length, or -1 for an unknown type code (out untouched).
int format_message(int32_t type, int32_t value, char* out);
// Sends all size bytes, going on after short sends; false once a send fails or, with a
// timeout_ms of 0 or more, once that time has passed. Never raises SIGPIPE, whatever the peer
// did to the connection.
bool send_all(int fd, const char* data, std::size_t size, int timeout_ms = -1);
