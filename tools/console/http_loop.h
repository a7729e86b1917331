// The inside of the console's HTTP server (http_server.h): what its one loop owns, and the
// steps of that loop and of libmicrohttpd's callbacks, split over http_server.cpp (accepting,
// the loop, streams fed) and http_requests.cpp (one request from its line to its answer).
#pragma once

#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http_server.h"
#include "work_lane.h"

namespace console {

// Everything the loop owns. Only the loop thread touches it, but for the lanes' finished
// answers (done_), stop_ and streams_changed_, and the counts.
struct HttpServer::Loop {
  using Clock = std::chrono::steady_clock;

  // One accepted connection.
  struct Link {
    std::string address;
    MHD_Connection* connection = nullptr;
    bool suspended_stream = false;  // a stream suspended for lack of data
  };
  // One request, from its request line to its completion (libmicrohttpd's request context).
  struct Exchange {
    int fd = -1;
    Request request;
    enum class State { kNew, kBody, kWorking, kAnswered } state = State::kNew;
    Response response;  // set when kAnswered
  };
  // What a stream's content reader needs.
  struct StreamReader {
    Loop* loop;
    int fd;
  };

  HttpService& service;
  const ServerLimits limits;
  ConnectionTable table;
  StreamSet streams;
  MHD_Daemon* daemon = nullptr;
  plumbing::Fd listener, epoll, wake;
  uint16_t bound_port = 0;
  std::unordered_map<int, Link> links;
  std::size_t working = 0;  // exchanges in a lane
  uint64_t generation = 0;  // of the last stream event published
  Clock::time_point last_publish{};

  std::mutex done_mutex;
  std::vector<Exchange*> done;
  std::atomic<bool> stop_{false};
  std::atomic<bool> streams_changed_{false};
  std::atomic<std::size_t> count_connections{0}, count_streams{0};
  // Last: their threads are joined first, while what their jobs touch is still there.
  WorkLane commands, pictures;

  Loop(HttpService& s, ServerLimits l)
      : service(s),
        limits(l),
        table(l.connections),
        streams(l.streams),
        commands(l.lane_queue),
        pictures(l.lane_queue) {}

  void poke() {
    const uint64_t one = 1;
    (void)!write(wake.get(), &one, sizeof one);
  }

  // Set on each accepted socket; fixed sizes, as the kernel's own growth would let every
  // connection cost megabytes.
  static void set_buffer(int fd, int option, int bytes) {
    setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
  }

  // libmicrohttpd's callbacks and one request's way through them, all on the loop thread
  // (http_requests.cpp).
  static void on_connection(void* cls, MHD_Connection* connection, void**,
                            MHD_ConnectionNotificationCode code);
  static int fd_of(MHD_Connection* connection);
  static void* on_request_line(void* cls, const char*, MHD_Connection* connection);
  static void on_completed(void* cls, MHD_Connection*, void** request_context,
                           MHD_RequestTerminationCode);
  static MHD_Result collect(void* cls, MHD_ValueKind kind, const char* key, const char* value);
  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                               const char* method, const char*, const char* upload_data,
                               size_t* upload_size, void** request_context);
  MHD_Result begin(MHD_Connection* connection, Exchange& exchange, const char* url,
                   const char* method);
  MHD_Result refuse(MHD_Connection* connection, Exchange& exchange, int status,
                    const std::string& why);
  MHD_Result dispatch(MHD_Connection* connection, Exchange& exchange);
  MHD_Result queue(MHD_Connection* connection, Exchange& exchange);
  MHD_Result open_stream(MHD_Connection* connection, Exchange& exchange);
  static ssize_t read_stream(void* cls, uint64_t, char* out, size_t max);

  // The loop's own work (http_server.cpp).
  void cut(int fd);
  void resume_stream(int fd);
  void accept_new();
  void finish_lane_jobs();
  void publish(Clock::time_point now);
  void keep_streams(Clock::time_point now);
  int wait_ms(Clock::time_point now);
  void turn(bool accepting);
  bool add_to_epoll(int fd);
  void run();
};

}  // namespace console
