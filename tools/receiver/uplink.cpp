#include "uplink.h"

#include <stdexcept>

namespace receiver {

Uplink::Uplink(mqtt::MqttOptions options, std::string board, Outbox* outbox, Log log, Acked acked)
    : options_(std::move(options)),
      board_(std::move(board)),
      outbox_(outbox),
      log_(std::move(log)),
      acked_(std::move(acked)) {
  options_.will_topic = mqtt::status_topic(board_);
  options_.will_payload = "offline";
}

void Uplink::lost(const std::string& why) {
  // A fresh client per connection: the library's own queue of unacknowledged messages goes with
  // the old one, and the outbox alone decides what is published again, and in which order.
  client_.reset();
  in_flight_.clear();
  acknowledged_.clear();
  sent_ = 0;
  next_attempt_ = std::chrono::steady_clock::now() + kRetry;
  const std::string line =
      "MQTT broker " + options_.broker.host + ":" + std::to_string(options_.broker.port) + ": " +
      why + "; " + std::to_string(outbox_->size()) +
      " reports wait in the outbox, retrying every " + std::to_string(kRetry.count() / 1000) + " s";
  if (why != last_problem_) log_(line);  // once per reason, not once per retry
  last_problem_ = why;
}

void Uplink::tick(int timeout_ms) {
  if (!client_) {
    if (std::chrono::steady_clock::now() < next_attempt_) return;
    mqtt::MqttClient::Callbacks callbacks;
    callbacks.connected = [this] { connected_now(); };
    callbacks.published = [this](int mid) { published(mid); };
    client_ = std::make_unique<mqtt::MqttClient>(options_, callbacks);
    const std::string error = client_->connect();
    if (!error.empty()) return lost(error);
  }
  const std::string error = client_->run(timeout_ms);
  if (!error.empty()) return lost(error);
  if (!client_->connected()) return;
  while (sent_ < outbox_->size() && in_flight_.size() < kWindow) {
    const Record& record = outbox_->records()[sent_];
    const int mid = client_->publish(mqtt::reports_topic(board_), record.payload, false);
    if (mid < 0) return lost("publish refused");
    in_flight_[mid] = record.seq;
    ++sent_;
  }
}

void Uplink::connected_now() {
  log_("connected to the MQTT broker " + options_.broker.host + ":" +
       std::to_string(options_.broker.port) + "; " + std::to_string(outbox_->size()) +
       " reports to publish");
  last_problem_.clear();
  client_->publish(mqtt::status_topic(board_), "online", true);
}

void Uplink::published(int mid) {
  const auto it = in_flight_.find(mid);
  if (it == in_flight_.end()) return;  // the status message
  acknowledged_.insert(it->second);
  in_flight_.erase(it);
  while (outbox_->size() > 0 && !acknowledged_.empty()) {
    const uint64_t front = outbox_->records().front().seq;
    if (*acknowledged_.begin() < front) {  // dropped from a full outbox meanwhile
      acknowledged_.erase(acknowledged_.begin());
      continue;
    }
    if (*acknowledged_.begin() != front) break;
    acknowledged_.erase(acknowledged_.begin());
    for (const std::string& line : outbox_->pop_front()) log_(line);
    if (sent_ > 0) --sent_;
    acked_(front);
  }
}

void Uplink::oldest_dropped() {
  if (sent_ > 0) --sent_;
}

void Uplink::shut_down(int timeout_ms) {
  if (!connected()) return;
  client_->publish(mqtt::status_topic(board_), "offline", true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end && client_->connected() &&
         client_->run(50).empty()) {
    // QoS 1: wait for the acknowledgements of what is in flight, the status among them.
    if (in_flight_.empty()) break;
  }
  client_->run(50);
  client_->disconnect();
}

}  // namespace receiver
