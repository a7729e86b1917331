// The control server: a TCP server on port 8701 that takes one command per connection, to place
// either counting line ("300lineleft", "900lineright") or to ask for a capture ("capture"). It
// answers no one; port 8701 must be firewalled from untrusted networks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kControlPort = 8701;
constexpr int kControlBacklog = 5;
// One read per connection, of at most this many bytes.
constexpr std::size_t kControlReadSize = 1024;

// Body of the control server's thread; never returns.
void socket_server();

// The command text of one read: the bytes up to the first zero byte, or all of them. A failed or
// empty read (received <= 0) gives an empty text.
std::string command_text(const char* data, ssize_t received);
// The number in front of a command, read as strtol with base 0 does (saturating at the signed
// 64-bit limits), reduced to its low 32 bits. *rest is set to what follows the number, or to the
// whole text when it does not begin with one.
int32_t command_value(const char* text, const char** rest);
// The text as it may go into the log: every byte outside printable ASCII, and the backslash,
// becomes \xNN, so that a client can neither forge log lines nor send terminal escapes.
std::string escape_for_log(const std::string& text);
// Carries out a command text: stores a line position or calls dump_write; anything else does
// nothing.
void apply_command(const char* text);
// Everything the server does with one read: form the text, log it, carry it out.
void handle_received(const char* data, ssize_t received);
