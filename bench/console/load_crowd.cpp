/*
 * Drives a set of misbehaving HTTP clients over raw non-blocking sockets from a single thread.
 * Each round of the loop reopens connections that are due, refills what each client has to send,
 * polls all the sockets and then sends and receives where it can. A lost connection is tallied if
 * it went unanswered and waits its pause before it is opened anew. The clients belong to that
 * thread alone; other threads share only the stop flag and the reply counts, which the mutex
 * guards.
 */
#include "load_crowd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace consolebench {

namespace {

using Clock = std::chrono::steady_clock;

struct Client {
  int fd = -1;
  std::string out;       // still to send
  std::size_t sent = 0;  // of out
  std::string head;      // the first bytes of the answer
  bool counted = false;
  // The slow clients number their header lines with it too.
  int headers = 0;         // sent so far (kHeaders)
  Clock::time_point next;  // the next header line (kSlow), or the reconnection
};

std::string host_line(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

}  // namespace

// run() uses the other members at once, so thread_ must stay the last one declared in the class:
// members are initialised in that order.
Crowd::Crowd(uint16_t port, Harm harm, int clients, std::chrono::milliseconds again)
    : port_(port), harm_(harm), clients_(clients), again_(again), thread_([this] { run(); }) {}

Crowd::~Crowd() {
  stop_ = true;
  thread_.join();
}

std::map<std::string, int> Crowd::replies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return replies_;
}

void Crowd::run() {
  std::vector<Client> crowd(static_cast<std::size_t>(clients_));
  const std::string host = host_line(port_);
  const std::string line = "X-Big: " + std::string(4000, 'a') + "\r\n";
  const std::string pour(65536, ' ');
  // Starts from a fresh Client, so the answer, the header count and the counted flag belong to one
  // connection, not to the client's whole life.
  const auto open = [&](Client& c) {
    c = Client();
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns before the connection is made. poll reports the outcome: writable on success, an
    // error on failure, which then ends in dropped() and counts as "none".
    connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The slow and the header requests lack the closing blank line, so the server has to go on
    // waiting for more headers.
    switch (harm_) {
      case Harm::kSlow: c.out = "GET /api/status HTTP/1.1\r\n" + host; break;
      case Harm::kStream: c.out = "GET /api/boxes HTTP/1.1\r\n" + host + "\r\n"; break;
      case Harm::kBody:
        c.out = "POST /api/line HTTP/1.1\r\n" + host +
                "Content-Type: application/json\r\nContent-Length: 300000000\r\n\r\n";
        break;
      case Harm::kHeaders: c.out = "GET /api/status HTTP/1.1\r\n" + host; break;
      case Harm::kAddress:
        c.out = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n" + host + "\r\n";
        break;
    }
    c.next = Clock::now() + std::chrono::seconds(3);
  };
  const auto dropped = [&](Client& c) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!c.counted) ++replies_["none"];
    }
    close(c.fd);
    c.fd = -1;
    c.next = Clock::now() + again_;
  };
  for (Client& c : crowd) open(c);
  std::vector<pollfd> polls(crowd.size());
  char in[16384];
  while (!stop_) {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      Client& c = crowd[i];
      if (c.fd < 0 && now >= c.next) open(c);
      // Keep the socket busy with what this harm sends next.
      if (c.fd >= 0 && c.sent == c.out.size()) {
        c.out.clear();
        c.sent = 0;
        if (harm_ == Harm::kBody) c.out = pour;
        // The number goes in front of the whole line, so each name differs: "X-17X-Big: aaa...".
        // After 20,000 the client falls silent with its request still open.
        if (harm_ == Harm::kHeaders && c.headers < 20000)
          c.out = "X-" + std::to_string(c.headers++) + line;
        if (harm_ == Harm::kSlow && now >= c.next) {
          c.out = "X-Slow-" + std::to_string(c.headers++) + ": 1\r\n";
          c.next = now + std::chrono::seconds(3);
        }
      }
      // POLLOUT is asked for only with bytes to send; an idle socket is nearly always writable and
      // would make the loop spin. poll skips the entries whose fd is -1.
      polls[i] = {c.fd, short(POLLIN | (c.sent < c.out.size() ? POLLOUT : 0)), 0};
    }
    // The 20 ms limit lets the loop notice stop_, due reconnections and due header lines when no
    // socket stirs.
    if (poll(polls.data(), polls.size(), 20) < 0) continue;
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      Client& c = crowd[i];
      if (c.fd < 0) continue;
      if (polls[i].revents & POLLOUT) {
        const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += std::size_t(n);
      }
      if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(c.fd, in, sizeof in, 0);
        if (n <= 0) {
          dropped(c);
          continue;
        }
        if (!c.counted && c.head.size() < 64) {
          c.head.append(in, std::size_t(n));
          // The status may come in pieces, so it waits for 12 bytes: in "HTTP/1.1 200" the code is
          // the three characters from offset 9.
          if (c.head.size() >= 12 && c.head.compare(0, 5, "HTTP/") == 0) {
            c.counted = true;
            std::lock_guard<std::mutex> lock(mutex_);
            ++replies_[c.head.substr(9, 3)];
          }
        }
      }
    }
  }
  for (Client& c : crowd) {
    if (c.fd >= 0) close(c.fd);
  }
}

}  // namespace consolebench
