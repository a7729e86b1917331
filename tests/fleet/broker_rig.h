// What the broker tests share: Debian's mosquitto started on a free loopback port with a
// generated configuration, tripline's telemetry sent as tripline sends it, and the lines of the
// receiver's and tripline-fleet's logs read back.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "descriptor.h"
#include "process.h"

namespace fleettest {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kMosquittoSub = "/usr/bin/mosquitto_sub";
bool have_mosquitto();

bool port_open(int port);
// One report: four 1024-byte telemetry messages, one connection each, as tripline sends them.
bool send_report(int port, int fps, int current, int count);

// A mosquitto of our own: persistent (saved every second, so a restart keeps the sessions of
// the consumers and what was queued for them). extra goes into its configuration as it is.
class Broker {
 public:
  Broker(const std::string& dir, const std::string& extra = "");
  void start();
  // SIGTERM: the broker saves its sessions.
  void stop();
  // SIGKILL: what it has not saved yet is gone.
  void kill();
  // SIGHUP: the broker reads its ACL file again.
  void reload();
  int port() const { return port_; }
  std::string url() const;
  // Waits until client has subscribed to topic: what is published from then on reaches it.
  bool subscribed(const std::string& client, const std::string& topic) const;
  std::string log() const;

 private:
  std::string dir_;
  int port_;
  std::string scheme_ = "mqtt";
  std::unique_ptr<testsupport::Process> process_;
};

// The lines of a tripline-fleet log that tell a report taken ("board=... latency_ms=...").
std::vector<std::string> fleet_reports(const std::string& log);
// "seq=N total=T" of such a line.
std::string seq_total(const std::string& fleet_line);
// The report lines of a receiver's log ("... count=N total=T").
int receiver_reports(const std::string& log);

}  // namespace fleettest

namespace fleettest {

// A test PKI in dir, made with the openssl tool: ca.pem (and ca.key), other-ca.pem (a CA nobody
// trusts), broker certificates localhost.pem, other-name.pem (for other.example) and expired.pem,
// each with its .key, client.pem with client.key, stray.key (matching no certificate) and
// not-pem.pem. "" when made, else why not.
std::string make_certificates(const std::string& dir);

}  // namespace fleettest

namespace fleettest {

// A broker of MQTT 3.1.1 alone, which Debian does not ship: the real one behind a gate that
// answers a CONNECT of MQTT 5 as a 3.1.1 broker must (CONNACK, "unacceptable protocol version",
// then close) and passes every other connection through untouched.
class ProtocolGate {
 public:
  explicit ProtocolGate(int broker_port);
  ~ProtocolGate();
  ProtocolGate(const ProtocolGate&) = delete;
  ProtocolGate& operator=(const ProtocolGate&) = delete;
  int port() const { return port_; }
  // CONNECTs of MQTT 5 turned down so far.
  int refused() const { return refused_; }

 private:
  void serve();
  int broker_port_;
  uint16_t port_ = 0;
  plumbing::Fd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::thread thread_;
};

}  // namespace fleettest
