/*
 * Turns a host into numeric address strings and signals completion through an eventfd. The
 * constructor first tries the host as a numeric address and finishes on the spot if that works;
 * otherwise a detached thread does the real lookup. Both paths end in finish(), which stores the
 * result under the mutex before it wakes the poller. The accessors take the same mutex and return
 * copies.
 */
#include "resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "descriptor.h"

namespace mqtt {

struct Resolver::Shared {
  // Nothing in this class reads the counter back, so once signalled the descriptor stays readable;
  // done is the flag to test.
  plumbing::Fd event{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex mutex;
  bool done = false;
  std::vector<std::string> addresses;
  std::string why;
};

namespace {

void look_up(const std::string& host, int flags, std::vector<std::string>* out, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    *why = "cannot resolve " + host + ": " + gai_strerror(rc);
    return;
  }
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* where =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
        inet_ntop(a->ai_family, where, text, sizeof text))
      out->push_back(text);
  }
  freeaddrinfo(found);
  if (out->empty()) *why = "cannot resolve " + host + ": no IPv4 or IPv6 address";
}

void finish(Resolver::Shared* shared, std::vector<std::string> addresses, std::string why) {
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->addresses = std::move(addresses);
    shared->why = std::move(why);
    shared->done = true;
  }
  // Written after done is set, so a caller woken by the descriptor finds the result in place.
  const uint64_t one = 1;
  if (write(shared->event.get(), &one, sizeof one) < 0) {
    // The flag above is what counts; the wake-up only shortens the caller's wait.
  }
}

}  // namespace

Resolver::Resolver(const std::string& host) : shared_(std::make_shared<Shared>()) {
  std::vector<std::string> addresses;
  std::string why;
  // AI_NUMERICHOST makes getaddrinfo fail on a name instead of asking a name server, so this call
  // does not wait. Its error text is dropped, since the thread produces its own.
  look_up(host, AI_NUMERICHOST, &addresses, &why);
  if (!addresses.empty()) {
    finish(shared_.get(), std::move(addresses), "");
    return;
  }
  // The thread copies the host and the shared_ptr and never touches this. Whichever side lets go
  // last closes the eventfd, so a late finish() still writes to an open descriptor.
  std::thread([shared = shared_, host] {
    std::vector<std::string> found;
    std::string problem;
    look_up(host, 0, &found, &problem);
    finish(shared.get(), std::move(found), std::move(problem));
  }).detach();
}

Resolver::~Resolver() = default;

int Resolver::fd() const { return shared_->event.get(); }

bool Resolver::done() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->done;
}

std::vector<std::string> Resolver::addresses() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->addresses;
}

std::string Resolver::why() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->why;
}

}  // namespace mqtt
