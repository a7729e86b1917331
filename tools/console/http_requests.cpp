// One request's way through libmicrohttpd's callbacks, on the server's loop (http_loop.h): its
// line and headers, the limits checked before a byte of its body is read, the route's work on the
// loop or in a lane, the answer queued, or a stream opened and fed.
#include <nlohmann/json.hpp>

#include "http_loop.h"

namespace console {

namespace {
constexpr int kStreamSendBuffer = 8 * 1024;  // a stream that is not read is seen idle soon
constexpr std::size_t kStreamBlock = 4096;
}  // namespace

// The link is already there when a connection starts, made by accept_new() before the library got
// the socket, and only its handle is filled in. At the end everything kept under the descriptor
// goes at once, as the kernel may give the same number to a later connection.
void HttpServer::Loop::on_connection(void* cls, MHD_Connection* connection, void**,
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

// The client's socket is the key to the connection table, the streams and the links alike.
int HttpServer::Loop::fd_of(MHD_Connection* connection) {
  return MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
}

// The request line is in.
void* HttpServer::Loop::on_request_line(void* cls, const char*, MHD_Connection* connection) {
  Loop& loop = *static_cast<Loop*>(cls);
  // The library hands the returned pointer to on_request() and on_completed() as the request
  // context. on_completed() deletes it, so each request on a kept-alive connection has an exchange
  // of its own.
  auto* exchange = new Exchange;
  exchange->fd = fd_of(connection);
  loop.table.set_phase(exchange->fd, Phase::kReading, Clock::now());
  return exchange;
}

void HttpServer::Loop::on_completed(void* cls, MHD_Connection*, void** request_context,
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

// Called once for each header or query argument. Repeated headers are all kept, and so count
// towards max_headers; of a repeated query key the last value stays. An argument without a value,
// as in "?a", is stored as an empty string, so it can still be told from a missing one.
MHD_Result HttpServer::Loop::collect(void* cls, MHD_ValueKind kind, const char* key,
                                     const char* value) {
  auto& request = *static_cast<Request*>(cls);
  if (kind == MHD_HEADER_KIND) request.headers.emplace_back(key, value ? value : "");
  if (kind == MHD_GET_ARGUMENT_KIND) request.query[key] = value ? value : "";
  return MHD_YES;
}

// The library calls this several times for one request: first with the headers alone, then for
// each piece of the body, then with a size of 0 at its end. The exchange's state tells the calls
// apart.
MHD_Result HttpServer::Loop::on_request(void* cls, MHD_Connection* connection, const char* url,
                                        const char* method, const char*, const char* upload_data,
                                        size_t* upload_size, void** request_context) {
  Loop& loop = *static_cast<Loop*>(cls);
  auto* exchange = static_cast<Exchange*>(*request_context);
  if (!exchange) return MHD_NO;  // never: the request line made one
  switch (exchange->state) {
    case Exchange::State::kNew: return loop.begin(connection, *exchange, url, method);
    case Exchange::State::kBody:
      if (*upload_size != 0) {
        // The size set to 0 afterwards tells the library that the whole piece was used; what is
        // left over would be offered again.
        exchange->request.body.append(upload_data, *upload_size);
        *upload_size = 0;
        return MHD_YES;
      }
      // A request without a body comes here on its second call.
      return loop.dispatch(connection, *exchange);
    case Exchange::State::kWorking: return MHD_YES;  // resumed before the answer: never
    // Reached after a lane's job: finish_lane_jobs() set this state and resumed the connection,
    // which makes the library call again.
    case Exchange::State::kAnswered: return loop.queue(connection, *exchange);
  }
  return MHD_NO;
}

// The headers are in: what may come after them is decided before a byte of the body is read.
MHD_Result HttpServer::Loop::begin(MHD_Connection* connection, Exchange& exchange, const char* url,
                                   const char* method) {
  Request& request = exchange.request;
  request.method = method;
  request.path = url;
  request.peer = links.count(exchange.fd) ? links[exchange.fd].address : "";
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collect, &request);
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect, &request);
  // Set before the checks, as a refusal moves the state on to kAnswered through queue(). When the
  // checks pass, returning without a response asks the library for the body.
  exchange.state = Exchange::State::kBody;
  if (request.headers.size() > limits.max_headers) {
    return refuse(connection, exchange, 431,
                  "at most " + std::to_string(limits.max_headers) + " headers");
  }
  const std::string length = request.header("Content-Length");
  // A chunked body announces no size, so it could not be held to max_body in advance.
  if (!request.header("Transfer-Encoding").empty()) {
    return refuse(connection, exchange, 411, "a body needs a Content-Length");
  }
  // A number too large for strtoull comes back as the largest value and is refused too. A length
  // of exactly max_body passes.
  if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > limits.max_body) {
    return refuse(connection, exchange, 413,
                  "bodies of at most " + std::to_string(limits.max_body) + " bytes");
  }
  return MHD_YES;
}

MHD_Result HttpServer::Loop::refuse(MHD_Connection* connection, Exchange& exchange, int status,
                                    const std::string& why) {
  exchange.response = error_response(status, why);
  return queue(connection, exchange);
}

// The whole request is in.
MHD_Result HttpServer::Loop::dispatch(MHD_Connection* connection, Exchange& exchange) {
  table.set_phase(exchange.fd, Phase::kHandling, Clock::now());
  const Work work = service.work(exchange.request);
  // Such work runs right here and holds up every connection until respond() returns.
  if (work == Work::kLoop) {
    exchange.response = service.respond(exchange.request);
    return queue(connection, exchange);
  }
  // The job may keep this pointer: the exchange lives until on_completed(), which does not come
  // while the connection is suspended.
  Exchange* job_exchange = &exchange;
  WorkLane& lane = work == Work::kCommand ? commands : pictures;
  // Runs on the lane's thread, so respond() can be running there and on the loop at the same time.
  // The job touches no loop state but done, under its mutex, which also makes the response visible
  // to the loop; the poke ends the loop's wait.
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
  // The job may have finished already. That does no harm, as finish_lane_jobs() runs on this same
  // thread and cannot look at done before this call has returned and the connection is suspended.
  exchange.state = Exchange::State::kWorking;
  ++working;
  MHD_suspend_connection(connection);
  return MHD_YES;
}

MHD_Result HttpServer::Loop::queue(MHD_Connection* connection, Exchange& exchange) {
  exchange.state = Exchange::State::kAnswered;
  Response& r = exchange.response;
  if (r.stream) return open_stream(connection, exchange);
  MHD_Response* response = nullptr;
  if (r.file.valid()) {
    // The library closes the file with the response.
    response = MHD_create_response_from_fd64(r.file_size, r.file.get());
    // The descriptor is given up only once the response owns it; on failure r.file still closes
    // it.
    if (response) r.file.release();
  } else {
    // The body must be copied, since r is emptied below while the client may still have to read
    // the answer.
    response = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.type.c_str());
  for (const auto& [name, value] : r.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  const MHD_Result result = MHD_queue_response(connection, unsigned(r.status), response);
  // Gives back our own reference; a queued response is kept by the library until it is sent.
  MHD_destroy_response(response);
  r = Response();
  return result;
}

MHD_Result HttpServer::Loop::open_stream(MHD_Connection* connection, Exchange& exchange) {
  const auto now = Clock::now();
  const StreamSet::Admission admission = streams.admit(exchange.fd, now);
  if (!admission.admitted) {
    exchange.response = error_response(503, admission.refusal);
    exchange.response.header("Retry-After", "2");
    return queue(connection, exchange);
  }
  // The victim's entry is only marked as going; it leaves the set when its request completes or
  // its connection closes.
  if (admission.cut) cut(*admission.cut);
  table.set_phase(exchange.fd, Phase::kStreaming, now);
  set_buffer(exchange.fd, SO_SNDBUF, kStreamSendBuffer);
  // A generation of its own: the loop's stays untouched, so publish() still sends the other
  // streams what they have not had.
  uint64_t from_start = 0;
  const StreamSet::Event newest = service.stream_event(&from_start);
  // Without an event yet, a comment line gives the new stream something to send at once.
  streams.give(exchange.fd, newest ? newest : std::make_shared<const std::string>(": open\n\n"),
               now);
  // The response's free callback deletes the reader; only when no response was made must it be
  // deleted by hand.
  auto* reader = new StreamReader{this, exchange.fd};
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, read_stream, reader,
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

ssize_t HttpServer::Loop::read_stream(void* cls, uint64_t, char* out, size_t max) {
  const StreamReader& reader = *static_cast<StreamReader*>(cls);
  Loop& loop = *reader.loop;
  const std::size_t n = loop.streams.take(reader.fd, out, max, Clock::now());
  if (n > 0) return ssize_t(n);
  // Tested after take(), so a stopping server still sends what was waiting before it ends the
  // stream.
  if (loop.stop_) return MHD_CONTENT_READER_END_OF_STREAM;
  // Nothing to send: out of the loop's polling until publish() has something.
  const auto it = loop.links.find(reader.fd);
  if (it != loop.links.end() && it->second.connection) {
    // Tells resume_stream() that this connection may be resumed. One suspended for a lane's job
    // does not carry the mark and is left to finish_lane_jobs().
    it->second.suspended_stream = true;
    MHD_suspend_connection(it->second.connection);
  }
  return 0;
}

}  // namespace console
