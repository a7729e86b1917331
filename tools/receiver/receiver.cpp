/*
 * Runs the receiver's loop: it waits on the listeners and the broker connection, takes what
 * arrived, and keeps a metrics snapshot current. A report passes through handle and take into the
 * ledger, then wakes the uplink and goes to the outputs. Audit windows go through take_audit into
 * a ledger of their own, which shares the uplink as a second lane. When the loop ends, the uplink
 * is shut down before the ledgers are flushed.
 */
#include "receiver.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "audit_wire.h"

namespace receiver {

namespace {

using Clock = std::chrono::steady_clock;

// The loop wakes at least this often to see a stop request or the time-out.
constexpr int kLoopWakeMs = 100;
// Metrics are refreshed at least this often while nothing is taken (a backlog draining).
constexpr int64_t kMetricsEveryMs = 200;

Ledger::Options ledger_options(const ReceiverSettings& s) {
  return {s.data_dir, s.mqtt_enabled, s.outbox_max, nullptr};
}

std::unique_ptr<Ledger> audit_ledger(const ReceiverSettings& s, const Receiver::Log& log) {
  if (s.audit_socket.empty()) return nullptr;
  // Same limits as the report ledger but its own subfolder, so that the two sets of files stay
  // apart. An empty data_dir is left empty; with the suffix it would name a folder at the root of
  // the file system.
  Ledger::Options options = ledger_options(s);
  if (!options.data_dir.empty()) options.data_dir += "/audit";
  return std::make_unique<Ledger>(options,
                                  [log](const std::string& line) { log("audit: " + line); });
}

// Two rounds of windows: what one round that went unanswered can bring again.
constexpr std::size_t kRecentAudits = 2 * protocol::kAuditLinesPerRound;

// Leaves out seq and board: take_audit sets these in the copy it remembers, so a window sent again
// would not match on them.
bool same_window(const protocol::AuditRecord& a, const protocol::AuditRecord& b) {
  return a.time_ms == b.time_ms && a.window_ms == b.window_ms && a.counter == b.counter &&
         a.reference == b.reference && a.lists == b.lists;
}

int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// start_uplink uses settings_, log_, ledger_ and audit_ledger_, so these must be declared before
// uplink_.
Receiver::Receiver(const ReceiverSettings& settings, Log log)
    : settings_(settings),
      log_(std::move(log)),
      ledger_(ledger_options(settings_), log_),
      audit_ledger_(audit_ledger(settings_, log_)),
      mqtt_library_(settings_.mqtt_enabled ? std::make_unique<mqtt::MqttLibrary>() : nullptr),
      uplink_(start_uplink()),
      metrics_(settings_.metrics_port != 0 ? std::make_unique<MetricsServer>(
                                                 settings_.metrics_address, settings_.metrics_port)
                                           : nullptr),
      outputs_(settings_.csv_path, settings_.jsonl_path, log_),
      listener_(settings_.port) {
  if (audit_ledger_) {
    audit_listener_ = std::make_unique<AuditListener>(settings_.audit_socket);
    // What waits in the outbox was taken before a restart; its answers may never have arrived.
    if (Outbox* outbox = audit_ledger_->outbox()) {
      for (const Record& r : outbox->read(outbox->front_seq(), kRecentAudits))
        if (auto record = protocol::parse_audit_record(r.payload, nullptr))
          remember_audit(std::move(*record));
      // The newest record may be acknowledged already and so no longer among those waiting, yet
      // its sender may still repeat it. The seq test keeps it from being remembered twice.
      if (outbox->newest() &&
          (recent_audits_.empty() || outbox->newest()->seq > recent_audits_.back().seq)) {
        if (auto record = protocol::parse_audit_record(outbox->newest()->payload, nullptr))
          remember_audit(std::move(*record));
      }
    }
  }
  snapshot_.board = settings_.board;
  snapshot_.mqtt_enabled = bool(uplink_);
  snapshot_.audit_enabled = bool(audit_ledger_);
  publish_metrics();
}

Receiver::~Receiver() = default;

// Newest at the back, oldest out first; the constructor relies on this order when it compares seqs
// with back().
void Receiver::remember_audit(protocol::AuditRecord record) {
  recent_audits_.push_back(std::move(record));
  if (recent_audits_.size() > kRecentAudits) recent_audits_.pop_front();
}

std::unique_ptr<Uplink> Receiver::start_uplink() {
  if (!settings_.mqtt_enabled) return nullptr;
  auto uplink = std::make_unique<Uplink>(settings_.mqtt, settings_.board, &ledger_, log_);
  if (audit_ledger_) uplink->add_lane(audit_ledger_.get(), mqtt::audit_topic(settings_.board));
  return uplink;
}

void Receiver::publish_metrics() {
  // Noted even without a metrics server, so that the interval test in run behaves the same either
  // way.
  metrics_at_ms_ = steady_now_ms();
  if (!metrics_) return;
  snapshot_.crossings = ledger_.state().total;
  snapshot_.last_seq = ledger_.state().next_seq - 1;
  if (const Outbox* outbox = ledger_.outbox()) {
    snapshot_.outbox_reports = int64_t(outbox->size());
    snapshot_.reports_dropped = outbox->dropped();
  }
  if (uplink_) {
    snapshot_.broker_connected = uplink_->connected();
    snapshot_.reports_published = uplink_->counters().published;
    snapshot_.reports_acknowledged = uplink_->counters().acknowledged;
  }
  if (audit_ledger_) {
    snapshot_.reference_crossings = audit_ledger_->state().total;
    if (const Outbox* outbox = audit_ledger_->outbox())
      snapshot_.audit_outbox = int64_t(outbox->size());
  }
  metrics_->update(snapshot_, last_report_ms_);
}

// Returns "" when the window counts as taken, else why it is refused. A repeat also gets "", so
// its sender has its answer, but it is neither stored nor counted a second time.
std::string Receiver::take_audit(protocol::AuditRecord record) {
  if (record.counter < 0 || record.reference < 0) return "negative counts";
  for (const protocol::AuditRecord& taken : recent_audits_)
    if (same_window(taken, record)) return "";  // its answer was lost
  // The fleet knows the board by the receiver's name, and the seq is the receiver's: it rises
  // across restarts of the audit, and a consumer drops repeats by it.
  if (!settings_.board.empty()) record.board = settings_.board;
  // The ledger chooses the seq and calls back for the text to store. The callback also writes the
  // seq into record, so the copy remembered below carries the same one as the stored JSON.
  audit_ledger_->take_message(record.reference, [&](uint64_t seq) {
    record.seq = seq;
    return protocol::audit_record_json(record);
  });
  remember_audit(record);
  if (uplink_) uplink_->publish_now();
  ++snapshot_.audit_windows;
  snapshot_.capture_ratio = protocol::capture_ratio(record.counter, record.reference);
  if (settings_.verbose) log_("audit window: " + protocol::audit_record_json(record));
  return "";
}

void Receiver::handle(const TelemetryListener::Event& event) {
  if (event.message && settings_.verbose)
    log_("message: " + protocol::message_text(*event.message));
  if (!event.line.empty()) log_(event.line);
  // The parts of an event are tested one by one, not as alternatives. A problem raises skipped_,
  // which run watches together with reports_ to refresh the metrics.
  if (!event.problem.empty()) {
    ++skipped_;
    ++snapshot_.rejected[rejection_reason(event.problem)];
  }
  if (event.report) take(*event.report);
}

void Receiver::take(const protocol::Report& report) {
  ++reports_;
  // The ledger comes first: the uplink publishes from it, and the outputs write the record it
  // returns.
  const Ledger::Taken taken = ledger_.take(report, settings_.board, unix_ms_now());
  if (uplink_) uplink_->publish_now();
  snapshot_.fps = report.fps;
  snapshot_.current = report.current;
  snapshot_.reports = reports_;
  last_report_ms_ = steady_now_ms();
  outputs_.write(taken.record);
}

int Receiver::run(const volatile sig_atomic_t& stop) {
  // Fixed once, so it limits the whole run and not the gap between two reports. A timeout_s of 0
  // or less sets no limit.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(settings_.timeout_s));
  int status = 0;
  std::vector<pollfd> fds;
  while (!stop && (settings_.reports_wanted == 0 || reports_ < settings_.reports_wanted)) {
    if (settings_.timeout_s > 0 && Clock::now() >= deadline) {
      // Running out of time is a failure, status 2, only when a number of reports was asked for;
      // an open-ended run ends with 0.
      if (settings_.reports_wanted > 0) {
        log_("timed out after " + std::to_string(settings_.timeout_s) + " s with " +
             std::to_string(reports_) + " of " + std::to_string(settings_.reports_wanted) +
             " reports");
        status = 2;
      }
      break;
    }
    fds.clear();
    listener_.watch(&fds);
    if (audit_listener_) audit_listener_->watch(&fds);
    if (uplink_) uplink_->watch(&fds);
    int timeout = kLoopWakeMs;
    // A negative value means nothing is due. With 40, -1 and 250 the wait is 40 ms; with three
    // times -1 it stays at kLoopWakeMs.
    for (const int due : {listener_.ms_until_deadline(), uplink_ ? uplink_->ms_until_due() : -1,
                          audit_listener_ ? audit_listener_->ms_until_deadline() : -1})
      if (due >= 0) timeout = std::min(timeout, due);
    // The result is not looked at: after a time-out or a signal the round goes on as well, since a
    // deadline may have come due.
    poll(fds.data(), fds.size(), timeout);
    // tripline's messages first: publishing never delays taking them.
    const long before = reports_ + skipped_;
    for (const TelemetryListener::Event& event : listener_.service()) handle(event);
    if (audit_listener_) {
      // New windows change neither reports_ nor skipped_, so they are watched separately; zeroing
      // metrics_at_ms_ makes the interval test below pass.
      const int64_t windows = snapshot_.audit_windows;
      for (const std::string& line : audit_listener_->service(
               [this](const protocol::AuditRecord& r) { return take_audit(r); }))
        log_(line);
      if (snapshot_.audit_windows != windows) metrics_at_ms_ = 0;  // publish them now
    }
    if (uplink_) uplink_->service(fds);
    if (reports_ + skipped_ != before || steady_now_ms() - metrics_at_ms_ >= kMetricsEveryMs)
      publish_metrics();
  }
  // The uplink works on both ledgers, so it stops first; whatever it still changes in them is then
  // covered by the flushes.
  if (uplink_) uplink_->shut_down(1000);
  ledger_.flush();
  if (audit_ledger_) audit_ledger_->flush();
  std::printf("summary: reports=%ld crossings=%lld skipped=%ld\n", reports_,
              static_cast<long long>(ledger_.state().total), skipped_);
  return status;
}

}  // namespace receiver
