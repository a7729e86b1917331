#include "ledger.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace receiver {

namespace {

void make_dirs(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      const std::string part = path.substr(0, at);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + part + ": " + std::strerror(errno));
    }
  }
}

}  // namespace

Ledger::Ledger(const Options& options, Log log) : log_(std::move(log)) {
  if (options.data_dir.empty()) return;
  make_dirs(options.data_dir);
  state_path_ = options.data_dir + "/state";
  std::string error;
  const auto loaded = load_state(state_path_, &error);
  if (!loaded) throw std::runtime_error(error);
  state_ = *loaded;
  if (!options.outbox) return;
  std::vector<std::string> warnings;
  outbox_ = std::make_unique<Outbox>(options.data_dir + "/outbox", options.outbox_max, state_.acked,
                                     &warnings);
  for (const std::string& line : warnings) log_(line);
  reconcile();
}

void Ledger::reconcile() {
  if (outbox_->last_seq() < state_.next_seq) return;
  // The state file missed the last reports (a full disk, then a crash): their running total is in
  // the newest record.
  if (outbox_->size() > 0 && outbox_->records().back().seq == outbox_->last_seq()) {
    if (const auto last =
            protocol::parse_report_message(outbox_->records().back().payload, nullptr))
      state_.total = last->total;
  }
  state_.next_seq = outbox_->last_seq() + 1;
  log_("the state file was behind the outbox; continuing from seq " +
       std::to_string(state_.next_seq) + ", total " + std::to_string(state_.total));
}

void Ledger::save() {
  if (state_path_.empty()) return;
  const std::string error = save_state(state_path_, state_);
  if (!error.empty() && saved_)
    log_("cannot save the state: " + error + "; trying again with the next report");
  if (error.empty() && !saved_) log_("state saved again to " + state_path_);
  saved_ = error.empty();
}

Ledger::Taken Ledger::take(const protocol::Report& report, const std::string& board,
                           int64_t time_ms) {
  state_.total += report.count;
  Taken taken;
  taken.record = {board,          state_.next_seq++, time_ms,     report.fps,
                  report.current, report.count,      state_.total};
  save();
  if (outbox_) {
    const std::size_t before = outbox_->size();
    for (const std::string& line :
         outbox_->append({taken.record.seq, protocol::report_message_json(taken.record)}))
      log_(line);
    taken.dropped_oldest = outbox_->size() == before;
  }
  return taken;
}

void Ledger::acknowledged(uint64_t seq) {
  state_.acked = seq;
  save();
}

}  // namespace receiver
