// Hostile clients of the console for console_measure, all driven by one thread of non-blocking
// sockets: each does its harm, and opens a new connection when the console drops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace consolebench {

enum class Harm {
  kSlow,     // a request line, then a header line every 3 s, never done
  kStream,   // a box stream, read
  kBody,     // a body announced as 300 MB, poured as fast as it goes
  kHeaders,  // 20,000 headers of 4 kB
  kAddress   // an address of 1 MB
};

class Crowd {
 public:
  // clients connections to 127.0.0.1:port; a dropped one is opened again after again.
  Crowd(uint16_t port, Harm harm, int clients, std::chrono::milliseconds again);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // The first status code of each answered connection, counted ("none": closed unanswered).
  std::map<std::string, int> replies() const;

 private:
  void run();

  const uint16_t port_;
  const Harm harm_;
  const int clients_;
  const std::chrono::milliseconds again_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, int> replies_;
  std::thread thread_;
};

}  // namespace consolebench
