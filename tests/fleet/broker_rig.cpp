#include "broker_rig.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "descriptor.h"
#include "loopback.h"
#include "telemetry_message.h"

namespace fleettest {

using namespace std::chrono_literals;

bool have_mosquitto() { return access(kMosquitto, X_OK) == 0 && access(kMosquittoSub, X_OK) == 0; }

bool port_open(int port) {
  plumbing::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = testsupport::loopback_address(uint16_t(port));
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool send_report(int port, int fps, int current, int count) {
  using protocol::Kind;
  for (const protocol::Message& m : {protocol::Message{Kind::fps, fps},
                                     {Kind::current, current},
                                     {Kind::count, count},
                                     {Kind::info, 0}}) {
    testsupport::Connection c = testsupport::connect_loopback(uint16_t(port), 5s);
    if (!c.open()) return false;
    const std::string bytes = protocol::message_bytes(m);
    if (send(c.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
      return false;
  }
  return true;
}

Broker::Broker(const std::string& dir, const std::string& extra)
    : dir_(dir), port_(testsupport::free_loopback_port()) {
  if (extra.find("certfile") != std::string::npos) scheme_ = "mqtts";
  std::ofstream(dir_ + "/mosquitto.conf")
      << "listener " << port_ << " 127.0.0.1\n"
      << "allow_anonymous true\n"
      << "persistence true\npersistence_location " << dir_ << "/\n"
      << "autosave_interval 1\n"
      // Subscriptions in the log too, so that a test can wait for a client's.
      << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
      << "log_type subscribe\n"
      // As root in a user namespace it cannot drop privileges.
      << (geteuid() == 0 ? "user root\n" : "") << extra;
  start();
}

void Broker::start() {
  process_ = std::make_unique<testsupport::Process>(
      std::vector<std::string>{kMosquitto, "-c", dir_ + "/mosquitto.conf"}, testsupport::Env{},
      dir_ + "/mosquitto.log");
  if (!testsupport::wait_until([&] { return port_open(port_); }, 10s))
    throw std::runtime_error("mosquitto did not start: " + log());
}

void Broker::stop() {
  process_->stop();
  process_.reset();
}

void Broker::kill() {
  process_->kill();
  process_.reset();
}

void Broker::reload() { process_->signal(SIGHUP); }

std::string Broker::url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

bool Broker::subscribed(const std::string& client, const std::string& topic) const {
  return testsupport::wait_until(
      [&] {
        return testsupport::count_lines_with(dir_ + "/mosquitto.log",
                                             " " + client + " 1 " + topic) > 0;
      },
      10s);
}

std::string Broker::log() const { return testsupport::read_file(dir_ + "/mosquitto.log"); }

std::vector<std::string> fleet_reports(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(testsupport::read_file(log));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("board=", 0) == 0 && line.find("latency_ms=") != std::string::npos)
      lines.push_back(line);
  }
  return lines;
}

std::string seq_total(const std::string& fleet_line) {
  const auto seq = fleet_line.find("seq=");
  const auto fps = fleet_line.find(" fps=");
  const auto total = fleet_line.find("total=");
  const auto latency = fleet_line.find(" latency_ms=");
  return fleet_line.substr(seq, fps - seq) + " " + fleet_line.substr(total, latency - total);
}

int receiver_reports(const std::string& log) {
  return testsupport::count_lines_with(log, " current=");
}

}  // namespace fleettest

namespace fleettest {

std::string make_certificates(const std::string& dir) {
  const std::string script = R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; }
ca() { key "$1"; openssl req -x509 -key "$1.key" -out "$1.pem" -days 30 -subj "/CN=$1" 2>/dev/null; }
printf '[ca]\ndefault_ca=d\n[d]\nunique_subject=no\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\npolicy=p\ndefault_md=sha256\ncopy_extensions=copy\n[p]\ncommonName=supplied\n' > ca.cnf
: > index.txt; echo 01 > serial
signed() {  # name, common name, dates
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" -addext "subjectAltName=DNS:$2" 2>/dev/null
  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in "$1.csr" -out "$1.pem" -notext $3 2>/dev/null
}
ca ca; ca other-ca
signed localhost localhost "-days 30"
signed other-name other.example "-days 30"
cp localhost.key expired.key
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in localhost.csr -out expired.pem -notext -startdate 20200101000000Z -enddate 20200102000000Z 2>/dev/null
signed client tripline-client "-days 30"
key stray
echo "not a certificate" > not-pem.pem
)";
  testsupport::Process p({"/bin/sh", "-c", script, "make-certificates", dir}, {},
                         dir + "/openssl.log");
  const auto status = p.wait_exit(60s);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return "cannot make the test certificates: " + testsupport::read_file(dir + "/openssl.log");
  return "";
}

}  // namespace fleettest

namespace fleettest {

ProtocolGate::ProtocolGate(int broker_port)
    : broker_port_(broker_port),
      listener_(testsupport::listen_loopback(0, 16, &port_)),
      thread_([this] { serve(); }) {}

ProtocolGate::~ProtocolGate() {
  stop_ = true;
  thread_.join();
}

void ProtocolGate::serve() {
  std::vector<std::pair<plumbing::Fd, plumbing::Fd>> relays;  // client, broker
  while (!stop_) {
    std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
    for (auto& [client, broker] : relays) {
      fds.push_back({client.get(), POLLIN, 0});
      fds.push_back({broker.get(), POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    const std::size_t polled = relays.size();  // a relay made below waits for the next poll
    if (fds[0].revents & POLLIN) {
      plumbing::Fd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // The CONNECT: fixed header, length, "\0\4MQTT", then the protocol level.
      char head[9] = {};
      if (client.valid() && recv(client.get(), head, sizeof head, MSG_PEEK | MSG_WAITALL) == 9) {
        if (head[8] == 5) {
          ++refused_;
          const char connack[] = {0x20, 0x02, 0x00, 0x01};
          send(client.get(), connack, sizeof connack, MSG_NOSIGNAL);
        } else {
          plumbing::Fd to_broker(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
          sockaddr_in address = testsupport::loopback_address(uint16_t(broker_port_));
          if (connect(to_broker.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            relays.push_back({std::move(client), std::move(to_broker)});
        }
      }
    }
    for (std::size_t i = 0; i < polled; ++i) {
      bool broken = false;
      for (int side = 0; side < 2 && !broken; ++side) {
        if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = side == 0 ? relays[i].first.get() : relays[i].second.get();
        const int to = side == 0 ? relays[i].second.get() : relays[i].first.get();
        char bytes[65536];
        const ssize_t n = recv(from, bytes, sizeof bytes, 0);
        broken = n <= 0 || send(to, bytes, std::size_t(n), MSG_NOSIGNAL) != n;
      }
      if (broken) relays[i] = {plumbing::Fd(), plumbing::Fd()};
    }
    relays.erase(std::remove_if(relays.begin(), relays.end(),
                                [](const auto& r) { return !r.first.valid(); }),
                 relays.end());
  }
}

}  // namespace fleettest
