/*
 * Runs the whole HTTP server on the thread that calls run(), after listen() has bound the socket
 * and started the library without a thread of its own. Each turn waits on one epoll set, accepts
 * newcomers, collects the lanes' answers, feeds and prunes the streams, and then lets
 * libmicrohttpd do its work, callbacks included. Other threads reach the loop through atomic
 * flags, the list of finished jobs and an eventfd that ends its wait. Connections are dropped by
 * shutting their sockets down; the library closes them, and its callback clears the tables.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "console_logic.h"
#include "http_loop.h"

namespace console {

namespace {

constexpr int kListenBacklog = 256;
// At most this many accepts in a row, then libmicrohttpd gets its turn: a newcomer's request is
// read before a burst of connections behind it can drop it (it is droppable until it is whole).
constexpr int kAcceptsPerTurn = 8;
// The longest wait of a turn, so that heartbeats, stalled streams and overdue connections are
// looked at even when no descriptor stirs.
constexpr auto kLoopTick = std::chrono::milliseconds(100);
// How long stop() waits for a lane's running job before it gives up on it.
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr int kReceiveBuffer = 16 * 1024;
constexpr int kSendBuffer = 64 * 1024;

// Gives "" for any family but IPv4 and IPv6. The buffer is sized for the longer IPv6 text and so
// fits both.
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
  // One attempt that neither blocks the loop nor raises SIGPIPE when the peer has gone; what the
  // socket does not take is lost, as the caller closes it next.
  const std::string body = nlohmann::json{{"error", why}}.dump();
  const std::string reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: "
      "2\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

Response error_response(int status, const std::string& why) {
  Response r;
  r.status = status;
  r.body = nlohmann::json{{"error", why}}.dump();
  r.header("Cache-Control", "no-store");
  return r;
}

Response page_response(const char* html) {
  Response r;
  r.type = "text/html; charset=utf-8";
  r.body = html;
  // A page served with this may hold inline scripts and styles and data: images, but whatever else
  // it loads must come from the console itself.
  r.header("Content-Security-Policy",
           "default-src 'self'; style-src 'self' 'unsafe-inline'; "
           "script-src 'self' 'unsafe-inline'; img-src 'self' data:");
  r.header("X-Frame-Options", "DENY");
  return r;
}

// Turns a first visit to "/?token=..." into a cookie and a redirect to "/", so that the token
// leaves the address bar. Nothing is returned when no token is set, for another path or method, or
// when the token does not match; the caller then goes on with the request as usual.
std::optional<Response> token_landing(const Request& request, const std::string& token,
                                      const std::string& cookie) {
  if (token.empty() || request.method != "GET" || request.path != "/" ||
      !request.has_query("token") || !token_matches(token, request.query_value("token")))
    return std::nullopt;
  Response r;
  r.status = 302;
  r.type = "text/plain";
  r.header("Set-Cookie", cookie + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
  r.header("Location", "/");
  return r;
}

// Names compare without regard to case, as HTTP asks, and the first match wins. A missing header
// and an empty one both give "".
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

// Drops a connection: libmicrohttpd sees it end at its next turn and closes it.
void HttpServer::Loop::cut(int fd) {
  // Shut down, not closed: the descriptor belongs to the library, and closing it here could give
  // its number to a newcomer while the tables still hold the old entry. A suspended stream must be
  // resumed as well, since the library does not look at suspended connections.
  shutdown(fd, SHUT_RDWR);
  resume_stream(fd);
}

void HttpServer::Loop::resume_stream(int fd) {
  const auto it = links.find(fd);
  if (it == links.end() || !it->second.suspended_stream) return;
  // Cleared first, so a second call in the same turn, say from publish() and then cut(), does
  // nothing.
  it->second.suspended_stream = false;
  MHD_resume_connection(it->second.connection);
}

void HttpServer::Loop::accept_new() {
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
    // Must be there before the library gets the socket, as on_connection() looks the link up to
    // store the connection's handle.
    links[fd] = Link{address};
    // It closes the socket itself when it cannot take it.
    if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&peer), length) != MHD_YES) {
      table.remove(fd);
      links.erase(fd);
    }
  }
}

void HttpServer::Loop::finish_lane_jobs() {
  std::vector<Exchange*> finished;
  {
    std::lock_guard<std::mutex> lock(done_mutex);
    // Swapped out under the lock, so that a lane's thread waits for no more than this.
    finished.swap(done);
  }
  for (Exchange* exchange : finished) {
    exchange->state = Exchange::State::kAnswered;
    --working;
    // The link is still there, since a suspended connection is not closed by the library. Once
    // resumed, the library calls on_request() again, which finds kAnswered and queues the
    // response.
    MHD_resume_connection(links.at(exchange->fd).connection);
  }
}

void HttpServer::Loop::publish(Clock::time_point now) {
  if (!streams_changed_ || now - last_publish < limits.stream_interval) return;
  // Cleared before the event is fetched: a change reported meanwhile sets it again and is
  // published next time, not lost. Changes within one stream_interval end up in one event.
  streams_changed_ = false;
  last_publish = now;
  if (const StreamSet::Event event = service.stream_event(&generation)) {
    streams.publish(event, now);
    for (int fd : streams.ids()) resume_stream(fd);
  }
}

void HttpServer::Loop::keep_streams(Clock::time_point now) {
  // A quiet stream is suspended and would not send its heartbeat unless resumed. The heartbeat
  // also waits as data, so a vanished client on a quiet stream shows up as stalled in the end.
  for (int fd : streams.heartbeat(now)) resume_stream(fd);
  for (int fd : streams.stalled(now)) cut(fd);
  for (int fd : table.overdue(now)) cut(fd);
}

// The shortest of the tick, the library's own timeout and the time until the next publish is due.
// With a stream_interval of 250 ms and a change pending, 200 ms after the last publish the wait is
// at most 50 ms; after 300 ms the difference is -50 and becomes 0.
int HttpServer::Loop::wait_ms(Clock::time_point now) {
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

void HttpServer::Loop::turn(bool accepting) {
  epoll_event events[8];
  const int n = epoll_wait(epoll.get(), events, 8, wait_ms(Clock::now()));
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == wake.get()) {
      // Reading resets the eventfd's counter; left unread, it would end every later wait at once.
      // The library's descriptor needs no branch, as MHD_run() below serves it in each turn.
      uint64_t ignored;
      (void)!read(wake.get(), &ignored, sizeof ignored);
    } else if (events[i].data.fd == listener.get() && accepting) {
      accept_new();
    }
  }
  // This and the stream work come before MHD_run(), so connections resumed or cut here are handled
  // in the same turn.
  finish_lane_jobs();
  const auto now = Clock::now();
  publish(now);
  keep_streams(now);
  MHD_run(daemon);
  // Copies for counts(), which other threads may call while the tables belong to the loop.
  count_connections = table.size();
  count_streams = streams.live();
}

bool HttpServer::Loop::add_to_epoll(int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  return epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void HttpServer::Loop::run() {
  while (!stop_) turn(true);
  // Stopping: no new connections, queued jobs answered at once, every stream ended, then the
  // running jobs waited for (a suspended connection must be resumed before the daemon stops).
  epoll_ctl(epoll.get(), EPOLL_CTL_DEL, listener.get(), nullptr);
  listener.reset();
  // Jobs still queued are called with cancelled set and answer 503; they come back through done
  // like the others.
  commands.stop();
  pictures.stop();
  // Awake again, each stream sends what it has left, then read_stream() sees stop_ and ends it.
  for (int fd : streams.ids()) resume_stream(fd);
  const auto give_up = Clock::now() + kStopWait;
  while (working > 0 && Clock::now() < give_up) turn(false);
  // Needed even when no job was running: this turn is what lets the library end the resumed
  // streams.
  turn(false);
}

HttpServer::HttpServer(HttpService& service, ServerLimits limits)
    : loop_(std::make_unique<Loop>(service, limits)) {}

HttpServer::~HttpServer() {
  // The library must not be stopped with a connection suspended. If a job outlasted kStopWait, its
  // connection still is, and the daemon is left as it stands.
  if (loop_->daemon && loop_->working == 0) MHD_stop_daemon(loop_->daemon);
}

// Returns "" on success, else the line to show. Must succeed before run(), which needs the daemon
// and the epoll set made here.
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
  // SO_REUSEADDR lets a restarted console bind while old connections on the port are still in
  // TIME_WAIT.
  const int on = 1;
  if (!loop.listener.valid() ||
      setsockopt(loop.listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(loop.listener.get(), info->ai_addr, info->ai_addrlen) != 0 ||
      ::listen(loop.listener.get(), kListenBacklog) != 0) {
    return "cannot serve on " + where + ": " + std::strerror(errno);
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // Asked back from the kernel, as port 0 means that it picks a free one; port() then gives the
  // real number.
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
  // The library's own epoll descriptor goes into ours: it turns readable when one of its
  // connections has something to do.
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
  // Set before the poke, so the woken loop sees it. Without a wake descriptor, before listen(),
  // the flag alone is enough: run() tests it first.
  loop_->stop_ = true;
  if (loop_->wake.valid()) loop_->poke();
}

void HttpServer::streams_changed() {
  // Just marks the change; the loop fetches the event itself. Several calls before a turn add up
  // in the eventfd and cost one wake-up.
  loop_->streams_changed_ = true;
  if (loop_->wake.valid()) loop_->poke();
}

// The numbers as of the end of the loop's last turn, each read on its own.
HttpServer::Counts HttpServer::counts() const {
  return {loop_->count_connections, loop_->count_streams};
}

}  // namespace console
