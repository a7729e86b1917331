#include "mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>

namespace protocol {

namespace {

struct Entry {
  std::atomic<bool> taken{false};  // owned by a GuardedRange; registrations contend on it
  std::atomic<uint64_t> stamp{0};  // odd while begin, end and prot describe a live range
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<int> prot{0};
  std::atomic<bool> broken{false};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<uintptr_t>::is_always_lock_free,
              "the handler reads the table without locks");

Entry table[GuardedRange::kCapacity];
std::atomic<unsigned long> faults{0};

std::mutex install_lock;
bool is_installed = false;     // under install_lock
struct sigaction previous {};  // written once, before the handler can run

void pass_on(int signal_number, siginfo_t* info, void* context) {
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) previous.sa_sigaction(signal_number, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN && info->si_code <= 0) return;  // sent, and ignored before
  if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
    // The default action: a fault raised by an instruction happens again as soon as we return,
    // and ends the process with SIGBUS as it would have without us; a sent one is raised again.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    if (info->si_code <= 0) raise(SIGBUS);
    return;
  }
  previous.sa_handler(signal_number);
}

// The live entry that holds address, or -1.
int entry_holding(uintptr_t address) {
  for (int i = 0; i < GuardedRange::kCapacity; ++i) {
    Entry& e = table[i];
    const uint64_t stamp = e.stamp.load(std::memory_order_acquire);
    if (!(stamp & 1)) continue;
    // Acquire, so that the stamp is read again only after them: the range is the entry's only
    // if no registration changed it while it was read.
    const uintptr_t begin = e.begin.load(std::memory_order_acquire);
    const uintptr_t end = e.end.load(std::memory_order_acquire);
    if (e.stamp.load(std::memory_order_relaxed) != stamp) continue;
    if (address >= begin && address < end) return i;
  }
  return -1;
}

void on_sigbus(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // Only a fault by an instruction names an address; a SIGBUS sent with kill is not ours.
  const int i = info->si_code > 0 ? entry_holding(reinterpret_cast<uintptr_t>(info->si_addr)) : -1;
  if (i >= 0) {
    Entry& e = table[i];
    const uintptr_t begin = e.begin.load(std::memory_order_relaxed);
    const uintptr_t end = e.end.load(std::memory_order_relaxed);
    void* zeros =
        mmap(reinterpret_cast<void*>(begin), end - begin, e.prot.load(std::memory_order_relaxed),
             MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (zeros != MAP_FAILED) {
      e.broken.store(true, std::memory_order_release);
      faults.fetch_add(1, std::memory_order_relaxed);
      errno = saved_errno;
      return;
    }
  }
  errno = saved_errno;
  pass_on(signal_number, info, context);
}

void install_once() {
  std::lock_guard<std::mutex> hold(install_lock);
  if (is_installed) return;
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previous);
  is_installed = true;
}

}  // namespace

GuardedRange::GuardedRange(void* base, std::size_t size, int prot) {
  install_once();
  for (int i = 0; i < kCapacity; ++i) {
    bool free = false;
    if (!table[i].taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) continue;
    Entry& e = table[i];
    // Release: a handler that reads the new range also reads the stamps before it.
    e.begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    e.end.store(reinterpret_cast<uintptr_t>(base) + size, std::memory_order_release);
    e.prot.store(prot, std::memory_order_relaxed);
    e.broken.store(false, std::memory_order_relaxed);
    e.stamp.fetch_add(1, std::memory_order_release);  // odd: live
    entry_ = i;
    return;
  }
}

GuardedRange::~GuardedRange() { release(); }

GuardedRange::GuardedRange(GuardedRange&& other) noexcept
    : entry_(std::exchange(other.entry_, -1)) {}

GuardedRange& GuardedRange::operator=(GuardedRange&& other) noexcept {
  if (this != &other) {
    release();
    entry_ = std::exchange(other.entry_, -1);
  }
  return *this;
}

bool GuardedRange::broken() const {
  return entry_ >= 0 && table[entry_].broken.load(std::memory_order_acquire);
}

void GuardedRange::release() {
  if (entry_ < 0) return;
  Entry& e = table[entry_];
  // even: the handler passes it over; before anything the next owner writes into it
  e.stamp.fetch_add(1, std::memory_order_acq_rel);
  e.taken.store(false, std::memory_order_release);
  entry_ = -1;
}

bool GuardedRange::installed() {
  std::lock_guard<std::mutex> hold(install_lock);
  return is_installed;
}

unsigned long guarded_faults() { return faults.load(std::memory_order_relaxed); }

}  // namespace protocol
