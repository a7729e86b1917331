// The receiver's ledger: the one owner of the sequence numbers, the running total, the state
// file (state_file.h) and the outbox (outbox.h). It checks the data folder, reconciles the two
// files at start and numbers every report taken; the uplink asks it what to publish and tells it
// what the broker acknowledged.
//
// A report's way, the steps a crash or a full disk may interrupt (Step):
//   take (numbered, counted) -> append (its record written to the outbox) -> flush (fdatasync)
//   -> save (the state file) -> publish -> acknowledge -> compact (spent segments removed)
//
// Invariants (with a data folder; without one the state lives in memory and starts fresh):
//   1. A sequence number is never issued twice. Seqs rise by one per report taken; the outbox
//      is written before the state file, and the newest record stays in the outbox even once
//      acknowledged, so after any crash the next seq is above every seq that left the receiver:
//      the state file's next_seq, or the outbox's newest record's when the state lagged behind
//      or was lost.
//   2. The total never goes back. It is the sum of the counts of the reports taken (a count is
//      never negative: the listener refuses values tripline cannot send), continued across
//      restarts as seqs are.
//   3. A report taken is in the outbox until the broker acknowledges it, or the outbox, full,
//      drops it as its oldest (with a line naming its seq). It is on disk unless the disk refuses
//      writes beyond the outbox's reserved space (outbox.h); then it waits in memory, said once.
//   4. acked < next_seq; the outbox's waiting records are all above acked. acked is saved at
//      least every kAckSaveEvery acknowledgements and whenever the outbox runs empty: after a
//      crash at most those few are published again (a consumer drops repeats by seq).
//   5. A state file that is damaged or impossible is set aside (renamed, one line), never a
//      reason not to start. A data folder owned by another user, or writable by others, is
//      refused with one line.
// Not promised: a disk that refuses even writes into space already reserved (I/O errors, a
// read-only remount) while the receiver crashes can lose the reports held in memory meanwhile,
// and with the state file lost as well, seqs and totals can restart below what was published.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "outbox.h"
#include "report_record.h"
#include "state_file.h"
#include "telemetry_message.h"

namespace receiver {

// Acknowledgements between two saves of the state file while a backlog drains.
constexpr uint64_t kAckSaveEvery = 256;

class Ledger {
 public:
  enum class Step { take, append, flush, save, publish, acknowledge, compact };
  struct Options {
    std::string data_dir;  // "": nothing is kept across restarts
    bool outbox = false;   // keep reports for the broker in the outbox (needs data_dir)
    std::size_t outbox_max = 1;
    std::function<void(Step)> on_step;  // for tests: a crash or a full disk at each step
  };
  using Log = std::function<void(const std::string&)>;

  // Checks (creating) the data folder, loads the state, reads the outbox and reconciles them.
  // Throws std::runtime_error with one line when the folder cannot be used or read.
  Ledger(const Options& options, Log log);

  struct Taken {
    protocol::ReportRecord record;
    bool dropped_oldest = false;  // the outbox was full and dropped its oldest record for it
  };
  // Numbers the report, adds its count to the total, appends it (as the MQTT message) to the
  // outbox and saves the state.
  Taken take(const protocol::Report& report, const std::string& board, int64_t time_ms);
  // The same way for a message of another kind (an audit window in the audit's own ledger):
  // payload(seq) is its text, count what it adds to the total. Returns its seq.
  uint64_t take_message(int64_t count, const std::function<std::string(uint64_t)>& payload);
  // Up to max records waiting from seq from on, oldest first.
  std::vector<Record> to_publish(uint64_t from, std::size_t max);
  // The broker acknowledged every record up to seq.
  void acknowledged(uint64_t seq);
  // Saves what is saved in batches (acked) now: before the receiver ends.
  void flush();

  Outbox* outbox() { return outbox_.get(); }
  const Outbox* outbox() const { return outbox_.get(); }
  const State& state() const { return state_; }

 private:
  void reconcile(bool state_set_aside);
  void save();
  void step(Step s) {
    if (on_step_) on_step_(s);
  }

  Log log_;
  std::function<void(Step)> on_step_;
  std::unique_ptr<StateFile> state_file_;  // none without a data folder
  State state_;
  std::unique_ptr<Outbox> outbox_;
  bool saved_ = true;  // the last save worked
  uint64_t saved_acked_ = 0;
  std::chrono::steady_clock::time_point saved_at_{};
};

// Makes the data folder (and its parents) when missing, then refuses it with one line
// (std::runtime_error) when it is not a folder, belongs to another user or others may write it.
void check_data_folder(const std::string& path);

}  // namespace receiver
