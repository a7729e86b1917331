// The way from the outbox to the broker: publishes the outbox's reports in order at QoS 1, a few
// in flight at a time, takes each off the outbox once the broker acknowledged it, and reconnects
// after a lost connection, publishing again everything not yet acknowledged (at least once, in
// order; a consumer drops repeats by seq). Driven from the receiver's loop; no thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "mqtt_client.h"
#include "outbox.h"

namespace receiver {

class Uplink {
 public:
  using Log = std::function<void(const std::string&)>;
  using Acked = std::function<void(uint64_t seq)>;
  Uplink(mqtt::MqttOptions options, std::string board, Outbox* outbox, Log log, Acked acked);
  // Network work for up to timeout_ms (no wait while disconnected).
  void tick(int timeout_ms);
  // The outbox dropped its oldest record while adding one.
  void oldest_dropped();
  bool connected() const { return client_ && client_->connected(); }
  // Says "offline" on the status topic and disconnects, waiting up to timeout_ms for the broker.
  void shut_down(int timeout_ms);

 private:
  void connected_now();
  void published(int mid);
  void lost(const std::string& why);

  // Reports published and not yet acknowledged at once; enough to keep a backlog moving at the
  // round-trip time, few enough that a reconnect repeats little.
  static constexpr std::size_t kWindow = 16;
  static constexpr std::chrono::milliseconds kRetry{1000};

  mqtt::MqttOptions options_;
  std::string board_;
  Outbox* outbox_;
  Log log_;
  Acked acked_;
  std::unique_ptr<mqtt::MqttClient> client_;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::string last_problem_;
  std::size_t sent_ = 0;               // outbox records published on this connection
  std::map<int, uint64_t> in_flight_;  // message id to seq
  std::set<uint64_t> acknowledged_;    // acknowledged, waiting for the ones before them
};

}  // namespace receiver
