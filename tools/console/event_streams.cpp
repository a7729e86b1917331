/*
 * Keeps the send queue of each open stream, under the id its caller chose. admit() makes the
 * entry, give() fills its two slots, and take() copies bytes out and moves the second slot up once
 * the first is finished. Time comes in as an argument. An entry marked as going gets no more
 * events and no longer counts as live, but stays in the map until remove().
 */
#include "event_streams.h"

#include <algorithm>
#include <cstring>

namespace console {

namespace {
// Kept once and shared: a comment line, which an event-stream reader ignores.
const StreamSet::Event& heartbeat_event() {
  static const StreamSet::Event event = std::make_shared<const std::string>(": idle\n\n");
  return event;
}
}  // namespace

StreamSet::Admission StreamSet::admit(int id, Clock::time_point now) {
  Admission a;
  // Streams already going are not counted, so one cut for an earlier newcomer does not hold a
  // place while its connection closes.
  if (live() >= limits_.max) {
    std::optional<int> victim;
    for (const auto& [other, s] : streams_) {
      if (s.going || !idle(s, now)) continue;
      if (!victim || s.since < streams_.at(*victim).since) victim = other;
    }
    if (!victim) {
      a.refusal = "the console serves at most " + std::to_string(limits_.max) +
                  " box streams and every one is in use";
      return a;
    }
    streams_.at(*victim).going = true;
    a.cut = victim;
  }
  Stream s;
  s.since = s.given = now;
  streams_[id] = s;
  a.admitted = true;
  return a;
}

void StreamSet::give(int id, const Event& event, Clock::time_point now) {
  const auto it = streams_.find(id);
  if (it == streams_.end() || it->second.going) return;
  Stream& s = it->second;
  s.given = now;
  if (!s.current) {
    s.current = event;
    s.sent = 0;
    // The idle clock starts when data begins to wait; otherwise a long quiet spell would count
    // against the client.
    s.since = now;
  } else if (s.sent == 0) {
    // since stays as it was: a steady flow of new events must not make a client that reads nothing
    // look active.
    s.current = event;  // not begun: the newer one goes instead
  } else {
    s.next = event;
  }
}

void StreamSet::publish(const Event& event, Clock::time_point now) {
  for (auto& [id, s] : streams_) give(id, event, now);
}

std::vector<int> StreamSet::heartbeat(Clock::time_point now) {
  std::vector<int> out;
  for (auto& [id, s] : streams_) {
    if (s.going || s.current || now - s.given < limits_.heartbeat) continue;
    give(id, heartbeat_event(), now);
    out.push_back(id);
  }
  return out;
}

std::size_t StreamSet::take(int id, char* out, std::size_t max, Clock::time_point now) {
  const auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.current) return 0;
  Stream& s = it->second;
  // With max 4096, an event of 10000 bytes leaves in pieces of 4096, 4096 and 1808.
  const std::size_t n = std::min(max, s.current->size() - s.sent);
  std::memcpy(out, s.current->data() + s.sent, n);
  s.sent += n;
  s.since = now;
  if (s.sent == s.current->size()) {
    s.current = std::move(s.next);
    s.next.reset();
    s.sent = 0;
  }
  return n;
}

bool StreamSet::has_data(int id) const {
  const auto it = streams_.find(id);
  return it != streams_.end() && it->second.current != nullptr;
}

std::vector<int> StreamSet::stalled(Clock::time_point now) {
  std::vector<int> out;
  for (auto& [id, s] : streams_) {
    if (s.going || !s.current || now - s.since < limits_.stall) continue;
    s.going = true;
    out.push_back(id);
  }
  return out;
}

void StreamSet::remove(int id) { streams_.erase(id); }

std::size_t StreamSet::live() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_) n += s.going ? 0 : 1;
  return n;
}

std::vector<int> StreamSet::ids() const {
  std::vector<int> out;
  for (const auto& [id, s] : streams_) out.push_back(id);
  return out;
}

}  // namespace console
