// The way from tripline-audit to tripline-receiver: a Unix stream socket the receiver listens on
// (--audit-socket), one connection per round. tripline-audit writes its waiting windows, each as
// its JSON line (audit_record.h), oldest first; the receiver answers every line, in order, once
// it is in the receiver's ledger ("ok") or will never be ("refused <why>"), then the audit
// forgets it. A line not answered (the receiver stopped, the connection broke) is sent again in
// the next round, so a window the receiver took twice is known to it by its time and counts.
#pragma once

#include <cstddef>

namespace protocol {

constexpr const char* kAuditTaken = "ok";
constexpr const char* kAuditRefused = "refused ";
// Longer lines are not windows (one is about 250 bytes).
constexpr std::size_t kMaxAuditLine = 2048;
// Windows sent in one round; the rest wait for the next.
constexpr std::size_t kAuditLinesPerRound = 256;

}  // namespace protocol
