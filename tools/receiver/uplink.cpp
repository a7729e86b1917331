#include "uplink.h"

#include <algorithm>
#include <stdexcept>

namespace receiver {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

Uplink::Uplink(mqtt::MqttOptions options, std::string board, Ledger* ledger, Log log)
    : options_(std::move(options)), board_(std::move(board)), log_(std::move(log)) {
  options_.will_topic = mqtt::status_topic(board_);
  options_.will_payload = mqtt::kStatusOffline;
  add_lane(ledger, mqtt::reports_topic(board_));
}

void Uplink::add_lane(Ledger* ledger, std::string topic) {
  Lane lane;
  lane.ledger = ledger;
  lane.topic = std::move(topic);
  lanes_.push_back(std::move(lane));
}

std::string Uplink::broker_name() const {
  return options_.broker.host + ":" + std::to_string(options_.broker.port);
}

void Uplink::start_attempt() {
  mqtt::MqttClient::Callbacks callbacks;
  callbacks.connected = [this] { connected_now(); };
  callbacks.published = [this](int mid, int reason) { published(mid, reason); };
  try {
    client_ = std::make_unique<mqtt::MqttClient>(options_, callbacks);
  } catch (const std::exception& e) {
    return lost(e.what());  // a TLS file that became unusable: said, and tried again
  }
  client_->connect();
}

void Uplink::watch(std::vector<pollfd>* fds) {
  if (client_) client_->watch(fds);
}

int Uplink::ms_until_due() const {
  if (client_) return client_->ms_until_due();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt_ - Clock::now());
  return int(std::max<int64_t>(0, left.count() + 1));
}

void Uplink::service(const std::vector<pollfd>& fds) {
  if (!client_) {
    if (Clock::now() < next_attempt_) return;
    start_attempt();
    if (!client_) return;
  }
  const std::string error = client_->service(fds);
  if (!error.empty()) return lost(error);
  publish_now();
}

void Uplink::publish_now() {
  for (std::size_t i = 0; i < lanes_.size(); ++i)
    if (!publish_lane(i)) return;
}

// False when the connection was lost.
bool Uplink::publish_lane(std::size_t index) {
  Lane& lane = lanes_[index];
  if (!connected() || Clock::now() < lane.paused_until) return true;
  const Outbox* outbox = lane.ledger->outbox();
  lane.next_send = std::max(lane.next_send, outbox->front_seq());  // the full outbox dropped some
  const uint64_t newest = outbox->newest() ? outbox->newest()->seq : 0;
  while (lane.unacked.size() < kWindow && outbox->size() > 0 && lane.next_send <= newest) {
    const std::vector<Record> records =
        lane.ledger->to_publish(lane.next_send, kWindow - lane.unacked.size());
    if (records.empty()) break;
    for (const Record& record : records) {
      const int mid = client_->publish(lane.topic, record.payload, false);
      if (mid < 0) {
        lost("connection lost: the library refused a publish");
        return false;
      }
      in_flight_[mid] = {index, record.seq};
      lane.unacked.insert(record.seq);
      lane.next_send = record.seq + 1;
      ++counters_.published;
    }
  }
  return true;
}

void Uplink::connected_now() {
  const bool older = client_->protocol() != 5;
  log_("connected to the MQTT broker " + broker_name() + " (MQTT " + (older ? "3.1.1" : "5") +
       "); " + std::to_string(lanes_[0].ledger->outbox()->size()) + " reports to publish");
  last_problem_.clear();
  for (Lane& lane : lanes_) lane.next_send = lane.ledger->outbox()->front_seq();
  status_mid_ = client_->publish(mqtt::status_topic(board_), mqtt::kStatusOnline, true);
}

void Uplink::published(int mid, int reason) {
  if (mid == status_mid_) status_mid_ = -1;
  const auto it = in_flight_.find(mid);
  if (it == in_flight_.end()) return;  // the status, or a message of before a refusal
  const auto [index, seq] = it->second;
  in_flight_.erase(it);
  Lane& lane = lanes_[index];
  const std::string what = index == 0 ? "report" : "record";
  if (reason >= mqtt::kFirstRefusal) {
    const std::string why = mqtt::reason_text(reason);
    if (why != lane.refusal) {
      log_("the MQTT broker refused " + what + " seq " + std::to_string(seq) + " on " + lane.topic +
           ": " + why + "; it stays in the outbox, publishing again every " +
           std::to_string(kRefusedRetry.count() / 1000) + " s");
    }
    lane.refusal = why;
    // Start again from the oldest record not taken, after a pause; the answers still to come
    // for this window are for messages that will be published again.
    lane.paused_until = Clock::now() + kRefusedRetry;
    for (auto at = in_flight_.begin(); at != in_flight_.end();)
      at = at->second.first == index ? in_flight_.erase(at) : std::next(at);
    lane.unacked.clear();
    lane.next_send = lane.ledger->outbox()->front_seq();
    return;
  }
  lane.unacked.erase(seq);
  ++counters_.acknowledged;
  if (!lane.refusal.empty()) {
    log_("the MQTT broker takes the " + what + "s on " + lane.topic + " again");
    lane.refusal.clear();
  }
  // Everything below the oldest record still in flight is acknowledged (or was dropped).
  const uint64_t through = lane.unacked.empty() ? lane.next_send - 1 : *lane.unacked.begin() - 1;
  lane.ledger->acknowledged(through);
}

void Uplink::lost(const std::string& why) {
  // A fresh client per connection: the library's own queue of unacknowledged messages goes with
  // the old one, and the outbox alone decides what is published again, and in which order.
  const bool older = client_ && client_->wants_older_protocol();
  client_.reset();
  in_flight_.clear();
  for (Lane& lane : lanes_) lane.unacked.clear();
  status_mid_ = -1;
  next_attempt_ = Clock::now() + kRetry;
  if (older && options_.protocol == 5) {
    options_.protocol = 4;
    next_attempt_ = Clock::now();
    if (!said_older_protocol_) {
      log_("the MQTT broker " + broker_name() +
           " does not speak MQTT 5; using 3.1.1, under which a report the broker denies cannot "
           "be told from one it took");
    }
    said_older_protocol_ = true;
    return;
  }
  if (why != last_problem_) {  // once per reason, not once per retry
    log_("MQTT broker " + broker_name() + ": " + why + "; " +
         std::to_string(lanes_[0].ledger->outbox()->size()) +
         " reports wait in the outbox, retrying every " + std::to_string(kRetry.count() / 1000) +
         " s");
  }
  last_problem_ = why;
}

void Uplink::shut_down(int timeout_ms) {
  if (!connected()) return;
  status_mid_ = client_->publish(mqtt::status_topic(board_), mqtt::kStatusOffline, true);
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // QoS 1: wait for the acknowledgements of what is in flight, the status among them.
  while (Clock::now() < end && client_->connected() && (status_mid_ >= 0 || !in_flight_.empty())) {
    if (!client_->run(50).empty()) break;
  }
  client_->disconnect();
  for (Lane& lane : lanes_) lane.ledger->flush();
}

}  // namespace receiver
