// A connection to an MQTT broker through libmosquitto, driven from the caller's own loop (no
// thread of the library's), with the settings of mqtt_settings.h. Shared by tripline-receiver
// (publishing) and tripline-fleet (subscribing).
#pragma once

#include <functional>
#include <string>

#include "mqtt_settings.h"

struct mosquitto;
struct mosquitto_message;

namespace mqtt {

struct MqttOptions {
  BrokerAddress broker;
  std::string client_id;
  std::string user;
  std::string password;  // never logged
  std::string cafile, capath, certfile, keyfile;
  bool clean_session = true;
  int keepalive_s = 10;
  // Last will: sent by the broker when the connection drops without a DISCONNECT.
  std::string will_topic, will_payload;
};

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
    std::function<void(int mid)> published;  // the broker acknowledged this message
    std::function<void(const std::string& topic, const std::string& payload)> message;
  };
  // Throws std::runtime_error with one line when the settings are refused (TLS files, say).
  MqttClient(const MqttOptions& options, Callbacks callbacks);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts a connection attempt; "" when under way, else why it failed at once.
  std::string connect();
  // Runs the network for up to timeout_ms. "" while the connection is fine, else why it broke.
  std::string run(int timeout_ms);
  bool connected() const { return connected_; }
  // QoS 1; the message id, or -1 when the library refused it.
  int publish(const std::string& topic, const std::string& payload, bool retain);
  std::string subscribe(const std::string& topic);
  void disconnect();

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);

  MqttOptions options_;
  Callbacks callbacks_;
  mosquitto* mosq_ = nullptr;
  bool connected_ = false;
  std::string refused_;  // why the broker refused the connection
};

}  // namespace mqtt
