#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "work_lane.h"

namespace console {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 256;
// At most this many accepts in a row, then libmicrohttpd gets its turn: a newcomer's request is
// read before a burst of connections behind it can drop it (it is droppable until it is whole).
constexpr int kAcceptsPerTurn = 8;
constexpr auto kLoopTick = std::chrono::milliseconds(100);
// How long stop() waits for a lane's running job before it gives up on it.
constexpr auto kStopWait = std::chrono::seconds(10);
// Socket buffers, fixed: the kernel's own growth would let every connection cost megabytes.
constexpr int kReceiveBuffer = 16 * 1024;
constexpr int kSendBuffer = 64 * 1024;
constexpr int kStreamSendBuffer = 8 * 1024;  // a stream that is not read is seen idle soon
constexpr std::size_t kStreamBlock = 4096;

std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof text);
  }
  return text;
}

// A refusal written straight to a socket the server will not take in.
void refuse_socket(int fd, const std::string& why) {
  const std::string body = nlohmann::json{{"error", why}}.dump();
  const std::string reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: "
      "2\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void set_buffer(int fd, int option, int bytes) {
  setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
}

}  // namespace

Response error_response(int status, const std::string& why) {
  Response r;
  r.status = status;
  r.body = nlohmann::json{{"error", why}}.dump();
  r.header("Cache-Control", "no-store");
  return r;
}

std::string Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

std::string Request::query_value(const std::string& key) const {
  const auto it = query.find(key);
  return it == query.end() ? "" : it->second;
}

// Everything the loop owns. Only the loop thread touches it, but for the lanes' finished
// answers (done_), stop_ and streams_changed_, and the counts.
struct HttpServer::Loop {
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

  // ---- libmicrohttpd's callbacks, all on the loop thread ----

  static void on_connection(void* cls, MHD_Connection* connection, void**,
                            MHD_ConnectionNotificationCode code) {
    Loop& loop = *static_cast<Loop*>(cls);
    const int fd = fd_of(connection);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const auto it = loop.links.find(fd);
      if (it != loop.links.end()) it->second.connection = connection;
      return;
    }
    loop.table.remove(fd);
    loop.streams.remove(fd);
    loop.links.erase(fd);
  }

  static int fd_of(MHD_Connection* connection) {
    return MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
  }

  // The request line is in.
  static void* on_request_line(void* cls, const char*, MHD_Connection* connection) {
    Loop& loop = *static_cast<Loop*>(cls);
    auto* exchange = new Exchange;
    exchange->fd = fd_of(connection);
    loop.table.set_phase(exchange->fd, Phase::kReading, Clock::now());
    return exchange;
  }

  static void on_completed(void* cls, MHD_Connection*, void** request_context,
                           MHD_RequestTerminationCode) {
    Loop& loop = *static_cast<Loop*>(cls);
    auto* exchange = static_cast<Exchange*>(*request_context);
    if (!exchange) return;
    // Kept alive, the connection waits for its next request; a stream that ends is gone.
    loop.streams.remove(exchange->fd);
    loop.table.set_phase(exchange->fd, Phase::kWaiting, Clock::now());
    delete exchange;
    *request_context = nullptr;
  }

  static MHD_Result collect(void* cls, MHD_ValueKind kind, const char* key, const char* value) {
    auto& request = *static_cast<Request*>(cls);
    if (kind == MHD_HEADER_KIND) request.headers.emplace_back(key, value ? value : "");
    if (kind == MHD_GET_ARGUMENT_KIND) request.query[key] = value ? value : "";
    return MHD_YES;
  }

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                               const char* method, const char*, const char* upload_data,
                               size_t* upload_size, void** request_context) {
    Loop& loop = *static_cast<Loop*>(cls);
    auto* exchange = static_cast<Exchange*>(*request_context);
    if (!exchange) return MHD_NO;  // never: the request line made one
    switch (exchange->state) {
      case Exchange::State::kNew: return loop.begin(connection, *exchange, url, method);
      case Exchange::State::kBody:
        if (*upload_size != 0) {
          exchange->request.body.append(upload_data, *upload_size);
          *upload_size = 0;
          return MHD_YES;
        }
        return loop.dispatch(connection, *exchange);
      case Exchange::State::kWorking: return MHD_YES;  // resumed before the answer: never
      case Exchange::State::kAnswered: return loop.queue(connection, *exchange);
    }
    return MHD_NO;
  }

  // The headers are in: what may come after them is decided before a byte of the body is read.
  MHD_Result begin(MHD_Connection* connection, Exchange& exchange, const char* url,
                   const char* method) {
    Request& request = exchange.request;
    request.method = method;
    request.path = url;
    request.peer = links.count(exchange.fd) ? links[exchange.fd].address : "";
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collect, &request);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect, &request);
    exchange.state = Exchange::State::kBody;
    if (request.headers.size() > limits.max_headers) {
      return refuse(connection, exchange, 431,
                    "at most " + std::to_string(limits.max_headers) + " headers");
    }
    const std::string length = request.header("Content-Length");
    if (!request.header("Transfer-Encoding").empty()) {
      return refuse(connection, exchange, 411, "a body needs a Content-Length");
    }
    if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > limits.max_body) {
      return refuse(connection, exchange, 413,
                    "bodies of at most " + std::to_string(limits.max_body) + " bytes");
    }
    return MHD_YES;
  }

  MHD_Result refuse(MHD_Connection* connection, Exchange& exchange, int status,
                    const std::string& why) {
    exchange.response = error_response(status, why);
    return queue(connection, exchange);
  }

  // The whole request is in.
  MHD_Result dispatch(MHD_Connection* connection, Exchange& exchange) {
    table.set_phase(exchange.fd, Phase::kHandling, Clock::now());
    const Work work = service.work(exchange.request);
    if (work == Work::kLoop) {
      exchange.response = service.respond(exchange.request);
      return queue(connection, exchange);
    }
    Exchange* job_exchange = &exchange;
    WorkLane& lane = work == Work::kCommand ? commands : pictures;
    const bool taken = lane.submit([this, job_exchange](bool cancelled) {
      job_exchange->response = cancelled ? error_response(503, "the console is stopping")
                                         : service.respond(job_exchange->request);
      std::lock_guard<std::mutex> lock(done_mutex);
      done.push_back(job_exchange);
      poke();
    });
    if (!taken) {
      return refuse(connection, exchange, 503,
                    "the console is busy: " + std::to_string(limits.lane_queue) +
                        " requests of this kind wait already");
    }
    exchange.state = Exchange::State::kWorking;
    ++working;
    MHD_suspend_connection(connection);
    return MHD_YES;
  }

  MHD_Result queue(MHD_Connection* connection, Exchange& exchange) {
    exchange.state = Exchange::State::kAnswered;
    Response& r = exchange.response;
    if (r.stream) return open_stream(connection, exchange);
    MHD_Response* response = nullptr;
    if (r.file.valid()) {
      // The library closes the file with the response.
      response = MHD_create_response_from_fd64(r.file_size, r.file.get());
      if (response) r.file.release();
    } else {
      response =
          MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.type.c_str());
    for (const auto& [name, value] : r.headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    const MHD_Result result = MHD_queue_response(connection, unsigned(r.status), response);
    MHD_destroy_response(response);
    r = Response();
    return result;
  }

  MHD_Result open_stream(MHD_Connection* connection, Exchange& exchange) {
    const auto now = Clock::now();
    const StreamSet::Admission admission = streams.admit(exchange.fd, now);
    if (!admission.admitted) {
      exchange.response = error_response(503, admission.refusal);
      exchange.response.header("Retry-After", "2");
      return queue(connection, exchange);
    }
    if (admission.cut) cut(*admission.cut);
    table.set_phase(exchange.fd, Phase::kStreaming, now);
    set_buffer(exchange.fd, SO_SNDBUF, kStreamSendBuffer);
    uint64_t from_start = 0;
    const StreamSet::Event newest = service.stream_event(&from_start);
    streams.give(exchange.fd, newest ? newest : std::make_shared<const std::string>(": open\n\n"),
                 now);
    auto* reader = new StreamReader{this, exchange.fd};
    MHD_Response* response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, kStreamBlock, read_stream, reader,
        [](void* cls) { delete static_cast<StreamReader*>(cls); });
    if (!response) {
      delete reader;
      return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    for (const auto& [name, value] : exchange.response.headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
  }

  static ssize_t read_stream(void* cls, uint64_t, char* out, size_t max) {
    const StreamReader& reader = *static_cast<StreamReader*>(cls);
    Loop& loop = *reader.loop;
    const std::size_t n = loop.streams.take(reader.fd, out, max, Clock::now());
    if (n > 0) return ssize_t(n);
    if (loop.stop_) return MHD_CONTENT_READER_END_OF_STREAM;
    // Nothing to send: out of the loop's polling until publish() has something.
    const auto it = loop.links.find(reader.fd);
    if (it != loop.links.end() && it->second.connection) {
      it->second.suspended_stream = true;
      MHD_suspend_connection(it->second.connection);
    }
    return 0;
  }

  // ---- the loop's own work ----

  // Drops a connection: libmicrohttpd sees it end at its next turn and closes it.
  void cut(int fd) {
    shutdown(fd, SHUT_RDWR);
    resume_stream(fd);
  }

  void resume_stream(int fd) {
    const auto it = links.find(fd);
    if (it == links.end() || !it->second.suspended_stream) return;
    it->second.suspended_stream = false;
    MHD_resume_connection(it->second.connection);
  }

  void accept_new() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd = accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or out of descriptors: the backlog waits for the next turn
      const std::string address = address_text(peer);
      const ConnectionTable::Admission admission = table.admit(fd, address, Clock::now());
      if (!admission.admitted) {
        refuse_socket(fd, admission.refusal);
        close(fd);
        continue;
      }
      for (int victim : admission.cut) cut(victim);
      set_buffer(fd, SO_RCVBUF, kReceiveBuffer);
      set_buffer(fd, SO_SNDBUF, kSendBuffer);
      links[fd] = Link{address};
      // It closes the socket itself when it cannot take it.
      if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&peer), length) != MHD_YES) {
        table.remove(fd);
        links.erase(fd);
      }
    }
  }

  void finish_lane_jobs() {
    std::vector<Exchange*> finished;
    {
      std::lock_guard<std::mutex> lock(done_mutex);
      finished.swap(done);
    }
    for (Exchange* exchange : finished) {
      exchange->state = Exchange::State::kAnswered;
      --working;
      MHD_resume_connection(links.at(exchange->fd).connection);
    }
  }

  void publish(Clock::time_point now) {
    if (!streams_changed_ || now - last_publish < limits.stream_interval) return;
    streams_changed_ = false;
    last_publish = now;
    if (const StreamSet::Event event = service.stream_event(&generation)) {
      streams.publish(event, now);
      for (int fd : streams.ids()) resume_stream(fd);
    }
  }

  void keep_streams(Clock::time_point now) {
    for (int fd : streams.heartbeat(now)) resume_stream(fd);
    for (int fd : streams.stalled(now)) cut(fd);
    for (int fd : table.overdue(now)) cut(fd);
  }

  int wait_ms(Clock::time_point now) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kLoopTick);
    MHD_UNSIGNED_LONG_LONG mhd = 0;
    if (MHD_get_timeout(daemon, &mhd) == MHD_YES) {
      wait = std::min(wait, std::chrono::milliseconds(mhd));
    }
    if (streams_changed_) {
      const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(
          last_publish + limits.stream_interval - now);
      wait = std::min(wait, std::max(due, std::chrono::milliseconds(0)));
    }
    return int(wait.count());
  }

  void turn(bool accepting) {
    epoll_event events[8];
    const int n = epoll_wait(epoll.get(), events, 8, wait_ms(Clock::now()));
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake.get()) {
        uint64_t ignored;
        (void)!read(wake.get(), &ignored, sizeof ignored);
      } else if (events[i].data.fd == listener.get() && accepting) {
        accept_new();
      }
    }
    finish_lane_jobs();
    const auto now = Clock::now();
    publish(now);
    keep_streams(now);
    MHD_run(daemon);
    count_connections = table.size();
    count_streams = streams.live();
  }

  bool add_to_epoll(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  void run() {
    while (!stop_) turn(true);
    // Stopping: no new connections, queued jobs answered at once, every stream ended, then the
    // running jobs waited for (a suspended connection must be resumed before the daemon stops).
    epoll_ctl(epoll.get(), EPOLL_CTL_DEL, listener.get(), nullptr);
    listener.reset();
    commands.stop();
    pictures.stop();
    for (int fd : streams.ids()) resume_stream(fd);
    const auto give_up = Clock::now() + kStopWait;
    while (working > 0 && Clock::now() < give_up) turn(false);
    turn(false);
  }
};

HttpServer::HttpServer(HttpService& service, ServerLimits limits)
    : loop_(std::make_unique<Loop>(service, limits)) {}

HttpServer::~HttpServer() {
  if (loop_->daemon && loop_->working == 0) MHD_stop_daemon(loop_->daemon);
}

std::string HttpServer::listen(const std::string& address, uint16_t port) {
  Loop& loop = *loop_;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    return "cannot serve on " + address + ": not a numeric address";
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> info(found, freeaddrinfo);
  const std::string where = address + ":" + std::to_string(port);
  loop.listener.reset(socket(info->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (!loop.listener.valid() ||
      setsockopt(loop.listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(loop.listener.get(), info->ai_addr, info->ai_addrlen) != 0 ||
      ::listen(loop.listener.get(), kListenBacklog) != 0) {
    return "cannot serve on " + where + ": " + std::strerror(errno);
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(loop.listener.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  loop.bound_port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(bound).sin_port);

  // Room for the connections that are cut but not yet closed, so that a newcomer admitted in
  // their place is never turned away by the library's own count.
  const unsigned library_limit = unsigned(2 * loop.limits.connections.total + 8);
  loop.daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
      &Loop::on_request, &loop, MHD_OPTION_CONNECTION_LIMIT, library_limit,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, loop.limits.connection_memory,
      MHD_OPTION_CONNECTION_TIMEOUT, loop.limits.inactivity_s, MHD_OPTION_NOTIFY_CONNECTION,
      &Loop::on_connection, &loop, MHD_OPTION_URI_LOG_CALLBACK, &Loop::on_request_line, &loop,
      MHD_OPTION_NOTIFY_COMPLETED, &Loop::on_completed, &loop, MHD_OPTION_END);
  if (!loop.daemon) return "cannot start the HTTP server on " + where + ": " + std::strerror(errno);
  loop.epoll.reset(epoll_create1(EPOLL_CLOEXEC));
  loop.wake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  const int library_fd = MHD_get_daemon_info(loop.daemon, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
  if (!loop.epoll.valid() || !loop.wake.valid() || !loop.add_to_epoll(loop.listener.get()) ||
      !loop.add_to_epoll(loop.wake.get()) || !loop.add_to_epoll(library_fd)) {
    return "cannot set up the HTTP server's event loop: " + std::string(std::strerror(errno));
  }
  return "";
}

uint16_t HttpServer::port() const { return loop_->bound_port; }

void HttpServer::run() { loop_->run(); }

void HttpServer::stop() {
  loop_->stop_ = true;
  if (loop_->wake.valid()) loop_->poke();
}

void HttpServer::streams_changed() {
  loop_->streams_changed_ = true;
  if (loop_->wake.valid()) loop_->poke();
}

HttpServer::Counts HttpServer::counts() const {
  return {loop_->count_connections, loop_->count_streams};
}

}  // namespace console
