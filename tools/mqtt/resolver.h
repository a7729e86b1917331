// A name lookup that never holds the caller's loop: getaddrinfo runs on a helper thread of its
// own, and a descriptor becomes readable when the answer is there. A numeric address is
// answered at once, without a thread. A lookup still running when its Resolver goes is left to
// finish on its own (its thread holds what it needs), so that no caller ever waits for a name
// server that does not answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace mqtt {

class Resolver {
 public:
  // Starts looking up host (TCP addresses of any family).
  explicit Resolver(const std::string& host);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Readable once the lookup is done (for the caller's poll).
  int fd() const;
  bool done() const;
  // Once done: the numeric addresses ("192.0.2.7", "2001:db8::1"), or none with why().
  std::vector<std::string> addresses() const;
  std::string why() const;

  // What the lookup's thread and the caller share; public so the thread's helpers can name it.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace mqtt
