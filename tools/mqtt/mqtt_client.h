// One connection to an MQTT broker through libmosquitto, driven from the caller's own poll loop
// and never blocking it: the broker's name is looked up on a helper thread (resolver.h), the
// connect is non-blocking (mosquitto_connect_async on the numeric address, the socket in the
// caller's poll set, mosquitto_loop_read/write/misc), TLS is our own context (tls_context.h), and
// an attempt that gets no answer ends after connect_timeout_s. One client is one attempt and the
// connection it makes; after it ends, make a new client to try again. Shared by
// tripline-receiver (publishing) and tripline-fleet (subscribing).
//
// MQTT 5 first, 3.1.1 for a broker that does not speak it: a client refused for its protocol
// says so (wants_older_protocol), and the next one is made with protocol 4. Under MQTT 5 the
// broker's answer to each QoS 1 publish carries a reason (an ACL denial is 0x87); under 3.1.1 a
// broker acknowledges a publish it denied, and the client cannot tell.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mqtt_settings.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace mqtt {

class Resolver;
class TlsContext;

struct MqttOptions {
  BrokerAddress broker;
  std::string client_id;
  std::string user;
  std::string password;  // never logged
  std::string cafile, capath, certfile, keyfile;
  // false: a session the broker keeps while the client is away (what it missed is delivered).
  // libmosquitto's non-blocking connect cannot send MQTT 5's session expiry, without which a
  // broker ends a 5 session at once: such a client speaks 3.1.1, whose sessions are kept.
  bool clean_session = true;
  int keepalive_s = 10;
  int connect_timeout_s = 10;  // from the start of the lookup to the broker's CONNACK
  int protocol = 5;            // 5, or 4 for 3.1.1
  int send_maximum = 256;      // QoS 1 messages in flight (the broker may allow fewer)
  // Last will: sent by the broker when the connection drops without a DISCONNECT.
  std::string will_topic, will_payload;
  // A consumer that must not acknowledge a message before it has stored it: libmosquitto
  // answers a QoS 1 message (PUBACK) before it calls on_message, so the client is put in the
  // library's threaded mode, where answers wait in its queue, and nothing is written while
  // Callbacks::acks_ready says no. A kill before that leaves the messages unacknowledged, and
  // the broker delivers them again.
  bool hold_acks = false;
};

// Reason codes of MQTT 5 from 0x80 on are refusals ("Not authorized" is 0x87).
constexpr int kFirstRefusal = 0x80;
// The reason's text, "Not authorized (0x87)".
std::string reason_text(int reason);

// Process-wide libmosquitto set-up; make one in main before any client.
class MqttLibrary {
 public:
  MqttLibrary();
  ~MqttLibrary();
};

class MqttClient {
 public:
  struct Callbacks {
    std::function<void()> connected;
    // The broker answered the QoS 1 publish mid: reason below kFirstRefusal it took it, from
    // kFirstRefusal on (MQTT 5 only) it refused it.
    std::function<void(int mid, int reason)> published;
    std::function<void(const std::string& topic, const std::string& payload)> message;
    // With hold_acks: true once every message so far is stored, so their PUBACKs may go out.
    std::function<bool()> acks_ready;
  };
  // Throws std::runtime_error with one line when the settings are refused (a TLS file, say).
  MqttClient(const MqttOptions& options, Callbacks callbacks);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts the attempt: the name lookup, then the connect.
  void connect();
  // The descriptors to poll: the broker's socket, or the lookup's.
  void watch(std::vector<pollfd>* fds);
  // After the caller's poll (fds as watch left them, and more): the network work that is ready,
  // without waiting. "" while the attempt or the connection goes on, else why it ended ("cannot
  // connect: ..." before the broker accepted it, "connection lost: ..." after).
  std::string service(const std::vector<pollfd>& fds);
  // Polls its own descriptors up to timeout_ms, then service().
  std::string run(int timeout_ms);
  // Milliseconds until service() is due at the latest (keepalive, the attempt's time-out).
  int ms_until_due() const;
  bool connected() const { return connected_; }
  int protocol() const { return protocol_; }
  // The broker turned this attempt down for its protocol version: try 3.1.1.
  bool wants_older_protocol() const { return older_protocol_; }
  // QoS 1; the message id, or -1 when the library refused it.
  int publish(const std::string& topic, const std::string& payload, bool retain);
  std::string subscribe(const std::string& topic);
  void disconnect();

 private:
  static void on_connect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
  static void on_disconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
  static void on_publish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message,
                         const mosquitto_property*);
  static void on_log(mosquitto*, void* self, int level, const char* text);
  // Connects to the next address of the lookup; "" while under way, else why it ended.
  std::string next_address();
  std::string ended(int rc);
  // Whether the queued packets may be written now (hold_acks).
  bool may_write() const;

  MqttOptions options_;
  Callbacks callbacks_;
  int protocol_;
  std::unique_ptr<TlsContext> tls_;  // outlives mosq_, which holds a reference to its context
  mosquitto* mosq_ = nullptr;
  std::unique_ptr<Resolver> resolver_;
  std::vector<std::string> addresses_;
  std::size_t next_address_ = 0;
  enum class Phase { idle, resolving, connecting, connected, ended } phase_ = Phase::idle;
  std::chrono::steady_clock::time_point deadline_{};
  bool connected_ = false;
  bool older_protocol_ = false;
  std::string refused_;     // why the broker refused the connection
  std::string last_error_;  // the library's last error line (OpenSSL's detail)
  int watched_at_ = -1;     // index of our descriptor in the caller's fds, -1: none
};

}  // namespace mqtt
