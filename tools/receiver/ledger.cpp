/*
 * Numbers reports, keeps their running total and carries both across restarts in a state file,
 * with an optional outbox holding the records meant for the broker. The constructor loads the
 * state, opens the outbox with the saved acked and lets reconcile settle which of the two is
 * further on. Each report then goes through take_message, which appends to the outbox before save
 * writes state_; acknowledged raises acked and saves in batches, and flush writes what a batch
 * still holds back. Without a data folder only state_ in memory changes.
 */
#include "ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace receiver {

namespace {

using Clock = std::chrono::steady_clock;

// The state of a batch of acknowledgements is saved at least this often.
constexpr std::chrono::seconds kAckSaveInterval{1};

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: 040775
// prints as 0775.
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

}  // namespace

void check_data_folder(const std::string& path) {
  // Starting at 1 passes over a leading slash: /var/lib/x makes /var, /var/lib and /var/lib/x in
  // turn.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      const std::string part = path.substr(0, at);
      // The folder itself is the receiver's alone; parents are as anyone's.
      if (mkdir(part.c_str(), at == path.size() ? 0750 : 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + part + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    throw std::runtime_error("cannot use the data folder " + path + ": " + std::strerror(errno));
  // mkdir's EEXIST also covers a plain file of that name, so the type is checked here. stat
  // follows a symbolic link, so type, owner and mode are the target's.
  if (!S_ISDIR(st.st_mode))
    throw std::runtime_error("the data folder " + path + " is not a folder");
  if (st.st_uid != geteuid()) {
    throw std::runtime_error("the data folder " + path + " belongs to user " +
                             std::to_string(st.st_uid) + ", not to this one (" +
                             std::to_string(geteuid()) + "); refusing to use it");
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    throw std::runtime_error("the data folder " + path + " may be written by others (mode " +
                             octal(st.st_mode) + "); refusing to use it");
  }
}

Ledger::Ledger(const Options& options, Log log) : log_(std::move(log)), on_step_(options.on_step) {
  if (options.data_dir.empty()) return;
  check_data_folder(options.data_dir);
  std::vector<std::string> lines;
  state_file_ = std::make_unique<StateFile>(options.data_dir + "/state", &lines);
  for (const std::string& line : lines) log_(line);
  // If the file is not writable from the start, failing saves add no line of their own, and the
  // first that works is logged.
  saved_ = state_file_->writable();
  state_ = state_file_->loaded();
  saved_acked_ = state_.acked;
  if (options.outbox) {
    lines.clear();
    auto outbox_step = [this](OutboxStep s) {
      step(s == OutboxStep::append  ? Step::append
           : s == OutboxStep::flush ? Step::flush
                                    : Step::compact);
    };
    outbox_ = std::make_unique<Outbox>(options.data_dir, options.outbox_max, state_.acked, &lines,
                                       outbox_step);
    for (const std::string& line : lines) log_(line);
  }
  reconcile(state_file_->set_aside());
}

// With next_seq 41 loaded and 43 the newest seq in the outbox, numbering goes on from 44.
void Ledger::reconcile(bool state_set_aside) {
  const bool behind = outbox_ && outbox_->newest() && outbox_->newest()->seq >= state_.next_seq;
  if (behind) {
    // The state file missed the last reports (a full disk, a crash between the outbox and the
    // state), or was lost: the newest record has their seq and running total.
    const Record& newest = *outbox_->newest();
    // A newest record that does not parse, or holds a smaller total, leaves the loaded total as it
    // is.
    if (const auto last = protocol::parse_report_message(newest.payload, nullptr))
      state_.total = std::max(state_.total, last->total);
    state_.next_seq = newest.seq + 1;
    log_(std::string(state_set_aside ? "the state file could not be trusted"
                                     : "the state file was behind the outbox") +
         "; continuing from seq " + std::to_string(state_.next_seq) + ", total " +
         std::to_string(state_.total));
  } else if (state_set_aside) {
    log_(
        "the state file could not be trusted and nothing else holds the count: starting from "
        "seq " +
        std::to_string(state_.next_seq) + ", total " + std::to_string(state_.total));
  }
  if (behind || state_set_aside) save();
}

void Ledger::save() {
  if (!state_file_) return;
  const std::string error = state_file_->save(state_);
  if (!error.empty() && saved_)
    log_("cannot save the state: " + error + "; trying again with the next report");
  if (error.empty() && !saved_) log_("state saved again to " + state_file_->path());
  saved_ = error.empty();
  // Both marks move on after a failed save too, so acknowledgements keep to their batches while
  // the disk refuses.
  saved_acked_ = state_.acked;
  saved_at_ = Clock::now();
}

Ledger::Taken Ledger::take(const protocol::Report& report, const std::string& board,
                           int64_t time_ms) {
  Taken taken;
  const uint64_t dropped = outbox_ ? outbox_->dropped() : 0;
  // The record is built in the callback because its seq, and the total with this count in it,
  // exist only there.
  take_message(report.count, [&](uint64_t seq) {
    taken.record = {board, seq, time_ms, report.fps, report.current, report.count, state_.total};
    return protocol::report_message_json(taken.record);
  });
  taken.dropped_oldest = outbox_ && outbox_->dropped() != dropped;
  return taken;
}

// Total and seq advance before payload runs: with total 10, next_seq 5 and count 3, payload(5)
// sees total 13. It runs without an outbox too, since take fills its record there.
uint64_t Ledger::take_message(int64_t count, const std::function<std::string(uint64_t)>& payload) {
  step(Step::take);
  state_.total += count;
  const uint64_t seq = state_.next_seq++;
  std::string text = payload(seq);
  if (outbox_) {
    for (const std::string& line : outbox_->append({seq, std::move(text)})) log_(line);
  }
  step(Step::save);
  save();
  return seq;
}

std::vector<Record> Ledger::to_publish(uint64_t from, std::size_t max) {
  if (!outbox_) return {};
  std::vector<Record> records = outbox_->read(from, max);
  if (!records.empty()) step(Step::publish);
  return records;
}

void Ledger::acknowledged(uint64_t seq) {
  // Repeated acknowledgements and seqs not yet issued are ignored, which keeps acked below
  // next_seq.
  if (!outbox_ || seq <= state_.acked || seq >= state_.next_seq) return;
  step(Step::acknowledge);
  for (const std::string& line : outbox_->acknowledged_through(seq)) log_(line);
  // saved_acked_ is not above the old acked, so the unsigned difference below cannot wrap: with
  // 100 saved, seq 356 reaches the batch of 256.
  state_.acked = seq;
  // A backlog drains at thousands a second: the state is saved in batches, each repeat after a
  // crash costing a duplicate at most, never a report.
  if (outbox_->size() == 0 || seq - saved_acked_ >= kAckSaveEvery ||
      Clock::now() - saved_at_ >= kAckSaveInterval)
    save();
}

void Ledger::flush() {
  if (state_.acked != saved_acked_) save();
}

}  // namespace receiver
