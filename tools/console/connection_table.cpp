/*
 * Decides which connection ids stay, using only the times passed in. Dropping takes two steps:
 * admit or overdue marks an entry as going, which takes it out of the live counts and of later
 * choices, and it leaves the map only when remove is called. The caller therefore has to close the
 * ids it is handed and then report them to remove. There is no lock here, so callers on several
 * threads must take turns.
 */
#include "connection_table.h"

namespace console {

std::size_t ConnectionTable::live() const {
  std::size_t n = 0;
  for (const auto& [id, e] : entries_) n += e.going ? 0 : 1;
  return n;
}

std::size_t ConnectionTable::live_from(const std::string& address) const {
  std::size_t n = 0;
  for (const auto& [id, e] : entries_) n += !e.going && e.address == address ? 1 : 0;
  return n;
}

int ConnectionTable::oldest_droppable(const std::string& address) const {
  int found = -1;
  Clock::time_point since{};
  for (const auto& [id, e] : entries_) {
    if (!droppable(e) || (!address.empty() && e.address != address)) continue;
    if (found < 0 || e.since < since) {
      found = id;
      since = e.since;
    }
  }
  return found;
}

ConnectionTable::Admission ConnectionTable::admit(int id, const std::string& address,
                                                  Clock::time_point now) {
  Admission a;
  // The address's own limit first: a crowd from one address makes room among its own.
  if (live_from(address) >= limits_.per_address) {
    const int victim = oldest_droppable(address);
    if (victim < 0) {
      a.refusal = "this address already holds " + std::to_string(limits_.per_address) +
                  " connections that are being answered";
      return a;
    }
    entries_[victim].going = true;
    a.cut.push_back(victim);
  }
  // The cut above already lowers this count: at 96 in total and 48 from the address, it leaves 95
  // and no second victim is needed.
  if (live() >= limits_.total) {
    const int victim = oldest_droppable("");
    if (victim < 0) {
      for (int cut : a.cut) entries_[cut].going = false;  // nothing is taken back half-way
      a.cut.clear();
      a.refusal = "the console already holds " + std::to_string(limits_.total) +
                  " connections that are being answered";
      return a;
    }
    entries_[victim].going = true;
    a.cut.push_back(victim);
  }
  entries_[id] = Entry{address, Phase::kWaiting, now, false};
  a.admitted = true;
  return a;
}

void ConnectionTable::set_phase(int id, Phase phase, Clock::time_point now) {
  const auto it = entries_.find(id);
  // Reporting the same phase again leaves since alone, so it cannot push the deadline back.
  if (it == entries_.end() || it->second.phase == phase) return;
  it->second.phase = phase;
  it->second.since = now;
}

void ConnectionTable::remove(int id) { entries_.erase(id); }

std::vector<int> ConnectionTable::overdue(Clock::time_point now) {
  std::vector<int> out;
  for (auto& [id, e] : entries_) {
    if (e.going) continue;
    // An entry in kHandling or kStreaming matches neither case, so it has no deadline here.
    const bool late = (e.phase == Phase::kWaiting && now - e.since >= limits_.waiting) ||
                      (e.phase == Phase::kReading && now - e.since >= limits_.reading);
    if (!late) continue;
    e.going = true;
    out.push_back(id);
  }
  return out;
}

}  // namespace console
