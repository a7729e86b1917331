/*
 * Drives one MQTT connection through libmosquitto from the caller's own poll loop. After
 * connect(), each turn is watch(), a poll no longer than ms_until_due(), then service() on the
 * same list; run() does all three. service() moves the phase from resolving through connecting to
 * connected, and returns a text when the connection fails or is lost. The library's callbacks run
 * inside its calls and leave flags and texts (connected_, refused_, last_error_) that service()
 * and ended() read afterwards. Nothing leads back from the ended phase.
 */
#include "mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "resolver.h"
#include "tls_context.h"

namespace mqtt {

namespace {
using Clock = std::chrono::steady_clock;

// A connection whose socket is open is checked this often for keepalive and time-outs.
constexpr int kMiscEveryMs = 1000;
// Reads of a readable socket in one service(), at most.
constexpr int kReadRounds = 256;

// The failures of a connect that say "not this address" rather than "no broker answers".
bool refused_at_once(int error) {
  return error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH ||
         error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
}
}  // namespace

// Reason 135 gives the library's text followed by " (0x87)". The buffer has room for all eight hex
// digits, so a negative reason fits too.
std::string reason_text(int reason) {
  char code[16];
  std::snprintf(code, sizeof code, " (0x%02x)", unsigned(reason));
  return mosquitto_reason_string(reason) + std::string(code);
}

// libmosquitto must be set up before its other functions are used, so this object has to exist
// before the first client and outlive the last.
MqttLibrary::MqttLibrary() { mosquitto_lib_init(); }
MqttLibrary::~MqttLibrary() { mosquitto_lib_cleanup(); }

// MQTT 5 is used only when it is asked for together with a clean session; a kept session gets
// 3.1.1 (4) even if the options say 5.
MqttClient::MqttClient(const MqttOptions& options, Callbacks callbacks)
    : options_(options),
      callbacks_(std::move(callbacks)),
      protocol_(options.clean_session && options.protocol == 5 ? 5 : 4) {
  if (options_.broker.tls) {
    tls_ = std::make_unique<TlsContext>(
        TlsFiles{options_.cafile, options_.capath, options_.certfile, options_.keyfile},
        options_.broker.host);
  }
  mosq_ = mosquitto_new(options_.client_id.c_str(), options_.clean_session, this);
  if (!mosq_) throw std::runtime_error("cannot create an MQTT client");
  // A constructor that throws never reaches the destructor, so the handle is freed here first.
  auto check = [&](int rc, const std::string& what) {
    if (rc != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw std::runtime_error(what + ": " + mosquitto_strerror(rc));
    }
  };
  check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                             protocol_ == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311),
        "cannot choose the MQTT version");
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // Threaded mode only keeps queued packets from being written at once; no thread is started.
  if (options_.hold_acks) mosquitto_threaded_set(mosq_, true);
  // The limit on unacknowledged outgoing messages is a 16-bit number in MQTT: 0 is raised to 1,
  // 70000 lowered to 65535.
  mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, std::clamp(options_.send_maximum, 1, 65535));
  mosquitto_connect_v5_callback_set(mosq_, on_connect);
  mosquitto_disconnect_v5_callback_set(mosq_, on_disconnect);
  mosquitto_publish_v5_callback_set(mosq_, on_publish);
  mosquitto_message_v5_callback_set(mosq_, on_message);
  mosquitto_log_callback_set(mosq_, on_log);
  if (!options_.user.empty() || !options_.password.empty()) {
    check(
        mosquitto_username_pw_set(mosq_, options_.user.empty() ? nullptr : options_.user.c_str(),
                                  options_.password.empty() ? nullptr : options_.password.c_str()),
        "cannot set the MQTT user name and password");
  }
  if (tls_) {
    check(mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, tls_->get()), "cannot use TLS");
    // Keeps the library from applying its own default options to the context that TlsContext
    // prepared.
    check(mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0), "cannot use TLS");
  }
  if (!options_.will_topic.empty()) {
    // The will is sent at QoS 1 and retained.
    check(mosquitto_will_set(mosq_, options_.will_topic.c_str(), int(options_.will_payload.size()),
                             options_.will_payload.data(), 1, true),
          "cannot set the last will");
  }
}

MqttClient::~MqttClient() { mosquitto_destroy(mosq_); }

void MqttClient::connect() {
  if (phase_ != Phase::idle) return;
  // One deadline covers the name lookup, the attempts at all addresses and the broker's answer; it
  // is not renewed per address.
  deadline_ = Clock::now() + std::chrono::seconds(options_.connect_timeout_s);
  resolver_ = std::make_unique<Resolver>(options_.broker.host);
  phase_ = Phase::resolving;
}

void MqttClient::watch(std::vector<pollfd>* fds) {
  // The place of our entry in the caller's list, kept for service(). Entries before it must not be
  // removed in between; -1 means nothing is watched.
  watched_at_ = -1;
  if (phase_ == Phase::resolving) {
    watched_at_ = int(fds->size());
    fds->push_back({resolver_->fd(), POLLIN, 0});
  } else if (phase_ == Phase::connecting || phase_ == Phase::connected) {
    const int fd = mosquitto_socket(mosq_);
    if (fd < 0) return;
    watched_at_ = int(fds->size());
    // POLLOUT is asked for only when a packet waits and may go. A socket is nearly always
    // writable, so asking regardless would make poll return at once each turn.
    fds->push_back(
        {fd, short(POLLIN | (mosquitto_want_write(mosq_) && may_write() ? POLLOUT : 0)), 0});
  }
}

int MqttClient::ms_until_due() const {
  if (phase_ == Phase::idle || phase_ == Phase::ended) return -1;
  if (phase_ == Phase::connected) return kMiscEveryMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  // The count is cut to whole milliseconds, so 1 is added: with 0.4 ms left the wait is 1 ms, not
  // a spin at 0. A passed deadline gives 0.
  return int(std::clamp<int64_t>(left.count() + 1, 0, kMiscEveryMs));
}

// One turn for a caller without a loop of its own. With nothing to watch it sleeps only for a
// positive timeout, as poll would wait forever on a negative one.
std::string MqttClient::run(int timeout_ms) {
  std::vector<pollfd> fds;
  watch(&fds);
  const int due = ms_until_due();
  if (due >= 0 && due < timeout_ms) timeout_ms = due;
  if (!fds.empty()) {
    poll(fds.data(), fds.size(), timeout_ms);
  } else if (timeout_ms > 0) {
    poll(nullptr, 0, timeout_ms);
  }
  return service(fds);
}

std::string MqttClient::next_address() {
  // A name often has addresses of both families, and the broker may listen on one alone: an
  // address that refuses at once gives way to the next.
  while (next_address_ < addresses_.size()) {
    const std::string& address = addresses_[next_address_++];
    // A certificate failure at an earlier address must not be reported for this one.
    if (tls_) tls_->clear_failure();
    const int rc =
        mosquitto_connect_async(mosq_, address.c_str(), options_.broker.port, options_.keepalive_s);
    if (rc == MOSQ_ERR_SUCCESS) {
      phase_ = Phase::connecting;
      return "";
    }
    // errno has to survive from the connect call to ended(), which turns it into text.
    // next_address_ has already moved on, so equality with the size means this was the last
    // address and its error is the one reported.
    if (!(rc == MOSQ_ERR_ERRNO && refused_at_once(errno)) || next_address_ == addresses_.size())
      return ended(rc);
  }
  return ended(MOSQ_ERR_NO_CONN);
}

std::string MqttClient::service(const std::vector<pollfd>& fds) {
  const short revents =
      watched_at_ >= 0 && std::size_t(watched_at_) < fds.size() ? fds[watched_at_].revents : 0;
  watched_at_ = -1;
  if (phase_ == Phase::idle || phase_ == Phase::ended) return "";
  if (phase_ == Phase::resolving) {
    // The answer is looked for before the clock, so a lookup that finished just past the deadline
    // is still used.
    if (!resolver_->done()) {
      if (Clock::now() < deadline_) return "";
      phase_ = Phase::ended;
      return "cannot connect: no answer from the name server within " +
             std::to_string(options_.connect_timeout_s) + " s";
    }
    addresses_ = resolver_->addresses();
    if (addresses_.empty()) {
      phase_ = Phase::ended;
      return "cannot connect: " + resolver_->why();
    }
    return next_address();
  }
  int rc = MOSQ_ERR_SUCCESS;
  if (revents & (POLLIN | POLLERR | POLLHUP)) {
    // The library reads a few packets a call; a burst (a backlog's acknowledgements, a kept
    // session's messages) is taken in one turn of the caller's loop.
    for (int round = 0; round < kReadRounds && rc == MOSQ_ERR_SUCCESS; ++round) {
      // Stops when the socket has no more to read, is closed or gives an error; the round limit
      // keeps a steady stream from holding up the caller's loop.
      rc = mosquitto_loop_read(mosq_, 64);
      pollfd more{mosquitto_socket(mosq_), POLLIN, 0};
      if (more.fd < 0 || poll(&more, 1, 0) <= 0) break;
    }
  }
  // Also tried without POLLOUT, since the reads above or a publish after watch() may have queued
  // packets that the poll was not asked about.
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0 && may_write() &&
      ((revents & POLLOUT) || mosquitto_want_write(mosq_)))
    rc = mosquitto_loop_write(mosq_, 64);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
  // A non-blocking connect often reports its refusal only here, after next_address() has returned,
  // so the next address is tried from here as well.
  if (rc == MOSQ_ERR_ERRNO && !connected_ && refused_at_once(errno) &&
      next_address_ < addresses_.size())
    return next_address();
  if (rc != MOSQ_ERR_SUCCESS) return ended(rc);
  // on_connect only notes a refusal; the connection is ended here, also when the library call
  // itself reported success.
  if (!refused_.empty()) return ended(MOSQ_ERR_CONN_REFUSED);
  if (connected_) {
    phase_ = Phase::connected;
  } else if (Clock::now() >= deadline_) {
    phase_ = Phase::ended;
    return "cannot connect: no answer from the broker within " +
           std::to_string(options_.connect_timeout_s) + " s";
  }
  return "";
}

// With hold_acks, nothing is written until acks_ready() agrees, and that holds back every outgoing
// packet, not just acknowledgements. Without the option or the callback, writing is free.
bool MqttClient::may_write() const {
  return !options_.hold_acks || !callbacks_.acks_ready || callbacks_.acks_ready();
}

std::string MqttClient::ended(int rc) {
  // Taken from phase_, because on_disconnect may already have cleared connected_ by now; otherwise
  // a lost connection would read as a failed connect.
  const bool was_connected = phase_ == Phase::connected;
  phase_ = Phase::ended;
  connected_ = false;
  const std::string head = was_connected ? "connection lost: " : "cannot connect: ";
  // The broker's own refusal says more than rc, so it goes first.
  if (!refused_.empty()) return head + refused_;
  if (!was_connected && protocol_ == 5 &&
      (rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_MALFORMED_PACKET))
    older_protocol_ = true;
  switch (rc) {
    case MOSQ_ERR_ERRNO: return head + std::strerror(errno);
    case MOSQ_ERR_TLS: {
      // From the most to the least exact: our certificate check, the library's last logged error,
      // then its general text.
      const std::string detail = tls_ ? tls_->verify_failure() : "";
      if (!detail.empty()) return head + "TLS: the broker's certificate was refused: " + detail;
      if (!last_error_.empty()) return head + "TLS: " + last_error_;
      return head + "TLS: " + mosquitto_strerror(rc);
    }
    case MOSQ_ERR_KEEPALIVE:
      return head + (was_connected ? "the broker stopped answering"
                                   : "no answer from the broker within " +
                                         std::to_string(options_.connect_timeout_s) + " s");
    case MOSQ_ERR_CONN_LOST: return head + "the broker closed the connection";
    default: return head + mosquitto_strerror(rc);
  }
}

// Sends at QoS 1. The id returned is the one callbacks_.published gets later; it means the message
// was accepted for sending, not that the broker has it. -1 means it was not accepted.
int MqttClient::publish(const std::string& topic, const std::string& payload, bool retain) {
  int mid = 0;
  const int rc =
      mosquitto_publish(mosq_, &mid, topic.c_str(), int(payload.size()), payload.data(), 1, retain);
  return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

// An empty result says the request was taken, not that the broker granted it.
std::string MqttClient::subscribe(const std::string& topic) {
  const int rc = mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
  return rc == MOSQ_ERR_SUCCESS ? "" : std::string("cannot subscribe: ") + mosquitto_strerror(rc);
}

void MqttClient::disconnect() {
  if (connected_) {
    mosquitto_disconnect(mosq_);
    // The DISCONNECT goes out now: the caller is about to let the client go.
    mosquitto_loop_write(mosq_, 1);
  }
  connected_ = false;
  // Later service() calls return an empty text, so a wanted disconnect is not reported as a
  // failure.
  phase_ = Phase::ended;
}

void MqttClient::on_connect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  auto* client = static_cast<MqttClient*>(self);
  if (rc != 0) {
    const bool v5 = client->protocol_ == 5;
    client->refused_ = "the broker refused the connection: " +
                       (v5 ? reason_text(rc) : std::string(mosquitto_connack_string(rc)));
    // A 3.1.1 broker answers a 5 CONNECT with its return code 1, "unacceptable protocol version".
    if (v5 && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == 1))
      client->older_protocol_ = true;
    return;
  }
  client->connected_ = true;
  // Set before the callback, so that it already finds a connected client, and a loss in this same
  // turn is reported as a lost connection.
  client->phase_ = Phase::connected;
  if (client->callbacks_.connected) client->callbacks_.connected();
}

void MqttClient::on_disconnect(mosquitto*, void* self, int, const mosquitto_property*) {
  // The phase stays as it is: ended() needs it to choose its words.
  static_cast<MqttClient*>(self)->connected_ = false;
}

void MqttClient::on_publish(mosquitto*, void* self, int mid, int reason,
                            const mosquitto_property*) {
  auto* client = static_cast<MqttClient*>(self);
  if (client->callbacks_.published) client->callbacks_.published(mid, reason);
}

void MqttClient::on_message(mosquitto*, void* self, const mosquitto_message* message,
                            const mosquitto_property*) {
  auto* client = static_cast<MqttClient*>(self);
  if (client->callbacks_.message && message->topic) {
    // The payload is copied by its length, as it may hold zero bytes and belongs to the library
    // once this returns.
    client->callbacks_.message(
        message->topic,
        std::string(static_cast<const char*>(message->payload), std::size_t(message->payloadlen)));
  }
}

void MqttClient::on_log(mosquitto*, void* self, int level, const char* text) {
  // "OpenSSL Error[0]: error:0A000418:SSL routines::tlsv1 alert unknown ca": the detail a TLS
  // failure has when our own certificate check did not object.
  if (level == MOSQ_LOG_ERR && text) {
    std::string line = text;
    const auto colon = line.find("]: ");
    // The sample line above is kept from "error:0A000418" on; 3 is the length of "]: ". Other
    // error lines are kept whole, and each new one replaces the last.
    if (line.rfind("OpenSSL Error[", 0) == 0 && colon != std::string::npos)
      line = line.substr(colon + 3);
    static_cast<MqttClient*>(self)->last_error_ = line;
  }
}

}  // namespace mqtt
