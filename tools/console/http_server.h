// The console's HTTP server: a cost that stays bounded whatever its peers do. Built on
// libmicrohttpd (Debian's libmicrohttpd12), driven from one event loop of ours:
//   - one loop thread (the caller of run()) accepts, parses (libmicrohttpd, in its external
//     epoll mode), answers the quick routes and pushes events to every box stream; two lane
//     threads answer what may wait (commands, pictures). Three threads whatever the machine.
//   - it accepts the connections itself, so the limits in total and per client address hold
//     with the phase deadlines of ConnectionTable (a slow client is dropped for a newcomer);
//   - libmicrohttpd keeps each connection's request line and headers in a pool of
//     connection_memory bytes (431 or 414 beyond it); at most max_headers headers; bodies of at
//     most max_body bytes, with a Content-Length (413 or 411 before a byte of it is read);
//   - event streams are connections that the loop suspends while they have nothing to send and
//     resumes when it has (StreamSet), never a thread each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "connection_table.h"
#include "event_streams.h"
#include "http_types.h"

namespace console {

struct ServerLimits {
  ConnectionLimits connections;
  StreamLimits streams;
  std::size_t max_body = 4096;
  std::size_t max_headers = 64;
  std::size_t connection_memory = 16 * 1024;
  // A client that takes nothing of its answer for this long is dropped.
  unsigned inactivity_s = 15;
  std::size_t lane_queue = 8;  // requests waiting for each lane
  // Stream events go out at most this often (50 a second: more than a page draws smoothly).
  std::chrono::milliseconds stream_interval{20};
};

// Where a request is answered.
enum class Work {
  kLoop,     // on the loop itself: quick, never waits for anything
  kCommand,  // the command lane: may wait for tripline's control port
  kPicture   // the picture lane: decodes and scales
};

// What the server serves: the console's routes, or a test's.
class HttpService {
 public:
  virtual ~HttpService() = default;
  // Called on the loop for every whole request.
  virtual Work work(const Request& request) = 0;
  // Called on the loop or in a lane, as work() said. A Response with stream set is kept open and
  // fed with stream events.
  virtual Response respond(const Request& request) = 0;
  // The newest stream event when one is newer than *generation (which it then advances), else
  // nullptr. Called on the loop.
  virtual StreamSet::Event stream_event(uint64_t* generation) = 0;
};

class HttpServer {
 public:
  HttpServer(HttpService& service, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on a numeric address (IPv4 or IPv6) and port (0: any free one). "" or why not.
  std::string listen(const std::string& address, uint16_t port);
  uint16_t port() const;
  // Serves on the calling thread until stop(); then ends every stream and waits for the lanes'
  // running jobs (a command waits 5 s at most).
  void run();
  // Any thread, also before run().
  void stop();
  // Any thread: a newer stream event may be had.
  void streams_changed();

  struct Counts {
    std::size_t connections = 0;
    std::size_t streams = 0;
  };
  Counts counts() const;  // any thread; sampled by the loop

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace console
