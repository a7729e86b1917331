#include "mqtt_client.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mqtt {

MqttLibrary::MqttLibrary() { mosquitto_lib_init(); }
MqttLibrary::~MqttLibrary() { mosquitto_lib_cleanup(); }

MqttClient::MqttClient(const MqttOptions& options, Callbacks callbacks)
    : options_(options), callbacks_(std::move(callbacks)) {
  mosq_ = mosquitto_new(options_.client_id.c_str(), options_.clean_session, this);
  if (!mosq_) throw std::runtime_error("cannot create an MQTT client");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_disconnect_callback_set(mosq_, on_disconnect);
  mosquitto_publish_callback_set(mosq_, on_publish);
  mosquitto_message_callback_set(mosq_, on_message);
  auto check = [&](int rc, const std::string& what) {
    if (rc != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw std::runtime_error(what + ": " + mosquitto_strerror(rc));
    }
  };
  if (!options_.user.empty() || !options_.password.empty()) {
    check(
        mosquitto_username_pw_set(mosq_, options_.user.empty() ? nullptr : options_.user.c_str(),
                                  options_.password.empty() ? nullptr : options_.password.c_str()),
        "cannot set the MQTT user name and password");
  }
  if (options_.broker.tls) {
    const char* cafile = options_.cafile.empty() ? nullptr : options_.cafile.c_str();
    const char* capath =
        options_.capath.empty() ? (cafile ? nullptr : "/etc/ssl/certs") : options_.capath.c_str();
    check(mosquitto_tls_set(mosq_, cafile, capath,
                            options_.certfile.empty() ? nullptr : options_.certfile.c_str(),
                            options_.keyfile.empty() ? nullptr : options_.keyfile.c_str(), nullptr),
          "cannot use the TLS files");
  }
  if (!options_.will_topic.empty()) {
    check(mosquitto_will_set(mosq_, options_.will_topic.c_str(), int(options_.will_payload.size()),
                             options_.will_payload.data(), 1, true),
          "cannot set the last will");
  }
}

MqttClient::~MqttClient() { mosquitto_destroy(mosq_); }

std::string MqttClient::connect() {
  refused_.clear();
  const int rc = mosquitto_connect(mosq_, options_.broker.host.c_str(), options_.broker.port,
                                   options_.keepalive_s);
  if (rc == MOSQ_ERR_ERRNO) return std::string("cannot connect: ") + std::strerror(errno);
  if (rc != MOSQ_ERR_SUCCESS) return std::string("cannot connect: ") + mosquitto_strerror(rc);
  return "";
}

std::string MqttClient::run(int timeout_ms) {
  const int rc = mosquitto_loop(mosq_, timeout_ms, 1);
  if (!refused_.empty()) return refused_;
  if (rc == MOSQ_ERR_SUCCESS) return "";
  connected_ = false;
  if (rc == MOSQ_ERR_ERRNO) return std::string("connection lost: ") + std::strerror(errno);
  return std::string("connection lost: ") + mosquitto_strerror(rc);
}

int MqttClient::publish(const std::string& topic, const std::string& payload, bool retain) {
  int mid = 0;
  const int rc =
      mosquitto_publish(mosq_, &mid, topic.c_str(), int(payload.size()), payload.data(), 1, retain);
  return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

std::string MqttClient::subscribe(const std::string& topic) {
  const int rc = mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
  return rc == MOSQ_ERR_SUCCESS ? "" : std::string("cannot subscribe: ") + mosquitto_strerror(rc);
}

void MqttClient::disconnect() {
  if (connected_) mosquitto_disconnect(mosq_);
  connected_ = false;
}

void MqttClient::on_connect(mosquitto*, void* self, int rc) {
  auto* client = static_cast<MqttClient*>(self);
  if (rc != 0) {
    client->refused_ =
        std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
    return;
  }
  client->connected_ = true;
  if (client->callbacks_.connected) client->callbacks_.connected();
}

void MqttClient::on_disconnect(mosquitto*, void* self, int) {
  static_cast<MqttClient*>(self)->connected_ = false;
}

void MqttClient::on_publish(mosquitto*, void* self, int mid) {
  auto* client = static_cast<MqttClient*>(self);
  if (client->callbacks_.published) client->callbacks_.published(mid);
}

void MqttClient::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto* client = static_cast<MqttClient*>(self);
  if (client->callbacks_.message && message->topic) {
    client->callbacks_.message(
        message->topic,
        std::string(static_cast<const char*>(message->payload), std::size_t(message->payloadlen)));
  }
}

}  // namespace mqtt
