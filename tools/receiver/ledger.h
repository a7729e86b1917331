// The receiver's ledger: the one owner of the sequence numbers, the running total, the state
// file (state_file.h) and the outbox (outbox.h). It reconciles the two files at start and numbers
// every report taken; the uplink takes records off the outbox as the broker acknowledges them and
// tells the ledger.
//
// Invariants (with a data folder; without one the state lives in memory and starts fresh):
//   1. Sequence numbers rise by one per report taken, from the state file's next_seq; after
//      start, next_seq is above every seq in the outbox, so no seq in the outbox is issued again,
//      even when the state file lagged behind it (a full disk, then a crash).
//   2. The total is the sum of the counts of the reports taken, continued across restarts: from
//      the state file, or from the outbox's newest record when the state file lagged behind it.
//   3. acked < next_seq (state_file.h refuses anything else); the outbox keeps no record at or
//      below acked.
//   4. The state file is written whole after every report taken and every acknowledgement; a
//      failed write says so once and is tried again with the next one.
//   5. A report taken with an outbox is in the outbox (on disk, or in memory while the disk
//      refuses it) until the broker acknowledges it or the outbox, full, drops it as its oldest.
// Not promised yet: with the state file and the outbox both unwritable a crash can issue seqs
// again; a negative count lowers the total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "outbox.h"
#include "report_record.h"
#include "state_file.h"
#include "telemetry_message.h"

namespace receiver {

class Ledger {
 public:
  struct Options {
    std::string data_dir;  // "": nothing is kept across restarts
    bool outbox = false;   // keep reports for the broker in data_dir/outbox (needs data_dir)
    std::size_t outbox_max = 1;
  };
  using Log = std::function<void(const std::string&)>;

  // Creates the data folder, loads the state, opens the outbox and reconciles them. Throws
  // std::runtime_error with one line when a file cannot be made, read or trusted.
  Ledger(const Options& options, Log log);

  struct Taken {
    protocol::ReportRecord record;
    bool dropped_oldest = false;  // the outbox was full and dropped its oldest record for it
  };
  // Numbers the report, adds its count to the total, saves the state and (with an outbox)
  // appends the record, as the MQTT message, to the outbox.
  Taken take(const protocol::Report& report, const std::string& board, int64_t time_ms);
  // The broker acknowledged seq and every record before it (the uplink has taken them off the
  // outbox).
  void acknowledged(uint64_t seq);

  Outbox* outbox() { return outbox_.get(); }
  const State& state() const { return state_; }

 private:
  void reconcile();
  void save();

  Log log_;
  std::string state_path_;  // "" without a data folder
  State state_;
  std::unique_ptr<Outbox> outbox_;
  bool saved_ = true;  // the last save worked
};

}  // namespace receiver
