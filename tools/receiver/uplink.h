// The way from the outbox to the broker: publishes the ledger's waiting reports in order at
// QoS 1 (and, over the same connection, each further ledger's records on a topic of its own: the
// audit's windows), many in flight at once, tells the ledger what the broker acknowledged, and
// reconnects after a lost connection, publishing again everything not yet acknowledged (at least
// once, in order; a consumer drops repeats by seq). Driven from the receiver's loop, its socket in
// the loop's poll set; nothing it does waits for the broker (mqtt_client.h).
//
// A report the broker refuses (MQTT 5: an ACL denial) stays in the outbox: one line names the
// topic and the reason (again only when the reason changes), and publishing starts again from it
// after kRefusedRetry. Under MQTT 3.1.1 a broker acknowledges what it denies: such a report
// leaves the outbox unseen.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ledger.h"
#include "mqtt_client.h"

namespace receiver {

class Uplink {
 public:
  using Log = std::function<void(const std::string&)>;
  struct Counters {
    uint64_t published = 0;     // publishes sent, repeats after a reconnect among them
    uint64_t acknowledged = 0;  // reports the broker took
  };
  Uplink(mqtt::MqttOptions options, std::string board, Ledger* ledger, Log log);
  // A further ledger whose records go to topic, in order, with the same rules; before the first
  // service().
  void add_lane(Ledger* ledger, std::string topic);

  void watch(std::vector<pollfd>* fds);
  // After the loop's poll: network work, a new attempt when one is due, and publishing.
  void service(const std::vector<pollfd>& fds);
  // Publishes what waits, now (a report was just taken).
  void publish_now();
  // Milliseconds until service() is due at the latest; -1 for no limit.
  int ms_until_due() const;
  bool connected() const { return client_ && client_->connected(); }
  const Counters& counters() const { return counters_; }
  // Says "offline" on the status topic and disconnects, waiting up to timeout_ms for the broker.
  void shut_down(int timeout_ms);

  // Reports published and not yet acknowledged at once: enough to keep a backlog moving at
  // thousands a second over a round trip, few enough that a reconnect repeats little.
  static constexpr std::size_t kWindow = 256;
  static constexpr std::chrono::milliseconds kRetry{1000};
  static constexpr std::chrono::milliseconds kRefusedRetry{5000};

 private:
  // One ledger and its topic: the reports, then any other.
  struct Lane {
    Ledger* ledger = nullptr;
    std::string topic;
    uint64_t next_send = 0;      // seq of the next record to publish on this connection
    std::set<uint64_t> unacked;  // seqs in flight
    std::chrono::steady_clock::time_point paused_until{};  // after a refusal
    std::string refusal;  // the refusal said last; "" while the broker takes the records
  };
  void start_attempt();
  void connected_now();
  void published(int mid, int reason);
  void lost(const std::string& why);
  std::string broker_name() const;
  bool publish_lane(std::size_t index);

  mqtt::MqttOptions options_;
  std::string board_;
  std::vector<Lane> lanes_;
  Log log_;
  std::unique_ptr<mqtt::MqttClient> client_;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::string last_problem_;
  bool said_older_protocol_ = false;
  std::map<int, std::pair<std::size_t, uint64_t>> in_flight_;  // message id to lane and seq
  int status_mid_ = -1;
  Counters counters_;
};

}  // namespace receiver
