// The console's bounded server in-process, over real HTTP on loopback, around a small service of
// the test's own and short limits: slow clients must never lock a newcomer out, each phase of a
// request has its deadline, oversized bodies, headers and addresses are refused before they are
// read, streams are capped and a stream that reads nothing makes room, lane work never holds the
// loop up, and the thread count does not move under load.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "http_client.h"
#include "http_server.h"
#include "process.h"
#include "test_time.h"
#include "thread_count.h"

namespace {

using namespace std::chrono_literals;
using console::Request;
using console::Response;
using console::Work;
using testsupport::http_get;
using testsupport::http_request;
using testsupport::settled_thread_count;
using Clock = std::chrono::steady_clock;

class TestService : public console::HttpService {
 public:
  Work work(const Request& r) override {
    if (r.path == "/slow") return Work::kCommand;
    if (r.path == "/picture") return Work::kPicture;
    return Work::kLoop;
  }
  Response respond(const Request& r) override {
    if (r.path == "/slow") std::this_thread::sleep_for(slow);
    Response out;
    if (r.path == "/stream") {
      out.stream = true;
      return out;
    }
    out.body = nlohmann::json{{"path", r.path}, {"body", r.body.size()}}.dump();
    return out;
  }
  console::StreamSet::Event stream_event(uint64_t* generation) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation_ <= *generation) return nullptr;
    *generation = generation_;
    return event_;
  }
  void publish(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    event_ = std::make_shared<const std::string>(text);
  }
  std::chrono::milliseconds slow{1000};

 private:
  std::mutex mutex_;
  uint64_t generation_ = 0;
  console::StreamSet::Event event_;
};

struct ConsoleHttpTest : ::testing::Test {
  TestService service;
  std::unique_ptr<console::HttpServer> server;
  std::thread serving;
  uint16_t port = 0;

  void start(console::ServerLimits limits) {
    server = std::make_unique<console::HttpServer>(service, limits);
    ASSERT_EQ(server->listen("127.0.0.1", 0), "");
    port = server->port();
    serving = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    if (!server) return;
    server->stop();
    serving.join();
  }
  // A request answered as it should, within the time a page may wait.
  void expect_answered(const char* what) {
    const auto begin = Clock::now();
    const testsupport::HttpReply reply = http_request(port, http_get(port, "/quick"), 2s);
    EXPECT_EQ(reply.status, 200) << what << ": " << reply.head;
    EXPECT_LT(Clock::now() - begin, testsupport::scaled(1000ms)) << what;
  }
};

TEST_F(ConsoleHttpTest, SlowClientsNeverLockANewcomerOut) {
  console::ServerLimits limits;
  limits.connections = {8, 8, 30s, 30s};
  start(limits);
  // Eight clients hold every slot: some say nothing, some are half-way through their headers.
  std::vector<plumbing::Fd> slow;
  for (int round = 0; round < 3; ++round) {
    // One more each round, for the one that made room in the round before.
    while (slow.size() < std::size_t(8 + round)) {
      slow.push_back(testsupport::http_connect(port));
      if (slow.size() % 2) {
        const std::string part = "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: 1\r\n";
        ASSERT_EQ(send(slow.back().get(), part.data(), part.size(), MSG_NOSIGNAL),
                  ssize_t(part.size()));
      }
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return server->counts().connections == 8; },
                                        testsupport::scaled(2000ms)));
    expect_answered("a request while slow clients hold every slot");
    // The answered request's slot is free again before the next round's newcomer comes, so
    // that newcomer does not push out a second slow client.
    ASSERT_TRUE(testsupport::wait_until([&] { return server->counts().connections == 7; },
                                        testsupport::scaled(2000ms)));
  }
  // Each request made room by cutting one of them.
  int cut = 0;
  for (const auto& fd : slow) cut += testsupport::closed_by_server(fd.get(), 200ms) ? 1 : 0;
  EXPECT_EQ(cut, 3);
}

TEST_F(ConsoleHttpTest, ClientsFromOneAddressMakeRoomAmongTheirOwn) {
  console::ServerLimits limits;
  limits.connections = {16, 4, 30s, 30s};
  start(limits);
  plumbing::Fd other = testsupport::http_connect(port, "127.0.0.3");
  ASSERT_TRUE(other.valid());
  std::vector<plumbing::Fd> crowd;
  for (int i = 0; i < 12; ++i) crowd.push_back(testsupport::http_connect(port, "127.0.0.2"));
  ASSERT_TRUE(testsupport::wait_until([&] { return server->counts().connections == 5; }, 2000ms))
      << "4 of the crowd and the other address; " << server->counts().connections;
  EXPECT_FALSE(testsupport::closed_by_server(other.get(), 100ms))
      << "the other address's slot is not taken by the crowd";
  const std::string part = "GET /quick HTTP/1.1\r\n";
  EXPECT_EQ(testsupport::http_exchange(other.get(), part + "Host: 127.0.0.1\r\n\r\n").status, 200);
}

TEST_F(ConsoleHttpTest, EachPhaseOfARequestHasADeadline) {
  console::ServerLimits limits;
  limits.connections = {16, 16, 400ms, 400ms};
  start(limits);
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {
      {"a client that says nothing", ""},
      {"a request line that never ends", "GET /quick HTT"},
      {"headers that never end", "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"a body that never comes",
       "POST /quick HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"a\":"},
  };
  std::vector<plumbing::Fd> clients;
  const auto begin = Clock::now();
  for (const Case& c : cases) {
    clients.push_back(testsupport::http_connect(port));
    send(clients.back().get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
  }
  // A slow client that keeps sending a byte now and then is cut all the same.
  const plumbing::Fd dribbler = testsupport::http_connect(port);
  const std::string line = "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  send(dribbler.get(), line.data(), line.size(), MSG_NOSIGNAL);
  bool cut = false;
  for (int i = 0; i < 40 && !cut; ++i) {
    send(dribbler.get(), "X", 1, MSG_NOSIGNAL);
    cut = testsupport::closed_by_server(dribbler.get(), 50ms);
  }
  EXPECT_TRUE(cut) << "a header sent a byte at a time";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(testsupport::closed_by_server(clients[i].get(), 3000ms)) << cases[i].what;
  }
  EXPECT_GE(Clock::now() - begin, 400ms) << "not before the deadline";
  expect_answered("a request after them");
}

TEST_F(ConsoleHttpTest, OversizedRequestsAreRefusedBeforeTheyAreRead) {
  start({});
  const std::string host = "Host: 127.0.0.1\r\n";
  std::string many_headers, big_headers;
  for (int i = 0; i < 65; ++i) many_headers += "X-" + std::to_string(i) + ": 1\r\n";
  for (int i = 0; i < 20000; ++i)
    big_headers += "X-" + std::to_string(i) + ": " + std::string(4000, 'a') + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a 300 MB body announced",
       "POST /quick HTTP/1.1\r\n" + host + "Content-Length: 300000000\r\n\r\n", 413},
      {"a body without a length",
       "POST /quick HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1000\r\n", 411},
      {"65 headers", "GET /quick HTTP/1.1\r\n" + host + many_headers + "\r\n", 431},
      {"80 MB of headers", "GET /quick HTTP/1.1\r\n" + host + big_headers + "\r\n", 431},
      {"a 100 kB address", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       414},
      {"a body of 4096 bytes",
       "POST /quick HTTP/1.1\r\n" + host + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'x'),
       200},
  };
  for (const Case& c : cases) {
    const auto begin = Clock::now();
    const testsupport::HttpReply reply = http_request(port, c.request, 5s);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.head.substr(0, 200);
    EXPECT_LT(Clock::now() - begin, testsupport::scaled(2000ms)) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(reply.body)["body"], 4096) << c.what;
    }
  }
}

// Reads a stream's events for a while; false when it was refused or ended.
struct StreamClient {
  plumbing::Fd fd;
  std::string head;
  std::string read(std::chrono::milliseconds during) {
    std::string in;
    char chunk[4096];
    const auto until = Clock::now() + during;
    while (Clock::now() < until) {
      pollfd p{fd.get(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(fd.get(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.append(chunk, std::size_t(n));
    }
    return in;
  }
};
StreamClient open_stream(uint16_t port, int receive_buffer = 0) {
  StreamClient s{testsupport::http_connect(port, nullptr, receive_buffer), ""};
  const std::string request = http_get(port, "/stream");
  send(s.fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  return s;
}

TEST_F(ConsoleHttpTest, StreamsAreCappedAndOneThatReadsNothingMakesRoom) {
  console::ServerLimits limits;
  limits.streams = {2, 300ms, 30s, 1s};
  start(limits);
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    for (int i = 0; publishing; ++i) {
      service.publish("data: " + std::to_string(i) + std::string(1000, '.') + "\n\n");
      server->streams_changed();
      std::this_thread::sleep_for(20ms);
    }
  });
  StreamClient reader = open_stream(port);
  // The second reads too, for now, through a small buffer...
  StreamClient sleeper = open_stream(port, 4096);
  std::atomic<bool> sleeper_reads{true};
  std::thread sleeper_reading([&] {
    while (sleeper_reads) sleeper.read(20ms);
  });
  EXPECT_NE(reader.read(300ms).find("200 OK"), std::string::npos);
  EXPECT_EQ(server->counts().streams, 2u);
  // ...so a third is refused, and told why...
  const testsupport::HttpReply refused = http_request(port, http_get(port, "/stream"), 2s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false)["error"],
            "the console serves at most 2 box streams and every one is in use");
  EXPECT_EQ(refused.header("Retry-After"), "2");
  // ...until the second stops reading: once it has taken nothing for a while, it makes room.
  sleeper_reads = false;
  sleeper_reading.join();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    reader.read(100ms);
    StreamClient third = open_stream(port);
    admitted = third.read(200ms).find("200 OK") != std::string::npos;
  }
  EXPECT_TRUE(admitted);
  EXPECT_TRUE(testsupport::closed_by_server(sleeper.fd.get(), 2000ms)) << "the sleeper is dropped";
  EXPECT_NE(reader.read(300ms).find("data: "), std::string::npos) << "the reader goes on";
  publishing = false;
  publisher.join();
}

TEST_F(ConsoleHttpTest, LaneWorkNeverHoldsTheLoopAndAFullLaneSaysSo) {
  console::ServerLimits limits;
  limits.lane_queue = 2;
  start(limits);
  service.slow = 800ms;
  std::vector<std::thread> slow;
  std::vector<int> statuses(5, 0);
  for (int i = 0; i < 5; ++i) {
    slow.emplace_back(
        [&, i] { statuses[i] = http_request(port, http_get(port, "/slow"), 10s).status; });
    std::this_thread::sleep_for(30ms);  // in order: one runs, two wait, two find the lane full
  }
  expect_answered("a quick request while the command lane is busy");
  for (auto& t : slow) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 3) << statuses[3] << statuses[4];
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 2);
}

TEST_F(ConsoleHttpTest, TheThreadCountDoesNotMoveUnderLoad) {
  // A first thread, so that a sanitizer's own helper thread is there before the count.
  std::thread([] {}).join();
  const int before = settled_thread_count();
  start({});
  service.slow = 10ms;
  const int serving_threads = settled_thread_count() - before;
  EXPECT_EQ(serving_threads, 3) << "the loop and two lanes";
  std::vector<std::thread> clients;
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back(
        [&, i] { http_request(port, http_get(port, i % 2 ? "/slow" : "/picture"), 10s); });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(settled_thread_count() - before, serving_threads);
}

}  // namespace
