// sink_load: the reports of many boards published straight to a broker, as the receivers'
// MQTT messages (protocol/report_record.h makes them), for the PostgreSQL sink's benchmark
// (sink_bench.py). A burst of --burst reports per board as fast as the broker takes them, then
// --seconds of one report per board a second, each stamped with the moment it is published.
// Prints "published N" when every one is acknowledged.
#include <mosquitto.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "report_record.h"

namespace {

std::atomic<long> acknowledged{0};

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Publishes the reports of many boards straight to an MQTT broker.", "sink_load"};
  std::string host = "127.0.0.1";
  int port = 1883, boards = 1000, burst = 0, seconds = 0;
  uint64_t first_seq = 1;
  app.add_option("--host", host, "the broker's address")->capture_default_str();
  app.add_option("--port", port, "the broker's port")->capture_default_str();
  app.add_option("--boards", boards, "boards")->check(CLI::Range(1, 100000))->capture_default_str();
  app.add_option("--burst", burst, "reports per board at once, first")
      ->check(CLI::Range(0, 100000));
  app.add_option("--seconds", seconds, "then one report per board a second for this long")
      ->check(CLI::Range(0, 86400));
  app.add_option("--first-seq", first_seq, "each board's first seq (a run after another)")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new("sink-load", true, nullptr);
  if (!mosq) {
    std::fprintf(stderr, "sink_load: cannot make an MQTT client\n");
    return 1;
  }
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, 1000);
  mosquitto_publish_callback_set(mosq, [](mosquitto*, void*, int) { ++acknowledged; });
  if (mosquitto_connect(mosq, host.c_str(), port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "sink_load: cannot connect to %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::vector<protocol::ReportRecord> state(std::size_t(boards), protocol::ReportRecord{});
  for (int b = 0; b < boards; ++b) {
    char name[32];
    std::snprintf(name, sizeof name, "bench-%05d", b + 1);
    state[std::size_t(b)].board = name;
    state[std::size_t(b)].fps = 25;
    state[std::size_t(b)].seq = first_seq - 1;
  }
  long published = 0;
  auto publish = [&](protocol::ReportRecord& r) {
    ++r.seq;
    r.count = int32_t(r.seq % 3);
    r.current = 1;
    r.total += r.count;
    r.time_ms = unix_ms();
    const std::string topic = "tripline/" + r.board + "/reports";
    const std::string payload = protocol::report_message_json(r);
    // The library queues what the broker has not room for yet; wait rather than grow it unbounded.
    while (published - acknowledged.load() > 20000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (mosquitto_publish(mosq, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                          false) == MOSQ_ERR_SUCCESS)
      ++published;
  };
  for (int round = 0; round < burst; ++round)
    for (auto& r : state) publish(r);
  const auto start = std::chrono::steady_clock::now();
  for (int second = 0; second < seconds; ++second) {
    for (int b = 0; b < boards; ++b) {
      // Spread over the second, as boards that report on their own clocks are.
      std::this_thread::sleep_until(
          start +
          std::chrono::microseconds(int64_t(second) * 1000000 + int64_t(b) * 1000000 / boards));
      publish(state[std::size_t(b)]);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (acknowledged.load() < published && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("published %ld acknowledged %ld\n", published, acknowledged.load());
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  return acknowledged.load() == published ? 0 : 1;
}
