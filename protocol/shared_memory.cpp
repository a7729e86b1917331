#include "shared_memory.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace protocol {

namespace {
std::string failed(const std::string& what, const std::string& name) {
  return what + " " + name + " failed: " + std::strerror(errno);
}
}  // namespace

SharedMapping::~SharedMapping() { reset(); }

SharedMapping::SharedMapping(SharedMapping&& other) noexcept { *this = std::move(other); }

SharedMapping& SharedMapping::operator=(SharedMapping&& other) noexcept {
  if (this != &other) {
    reset();
    std::swap(fd_, other.fd_);
    std::swap(base_, other.base_);
    std::swap(size_, other.size_);
    std::swap(dev_, other.dev_);
    std::swap(ino_, other.ino_);
    std::swap(mode_, other.mode_);
  }
  return *this;
}

void SharedMapping::reset() {
  if (base_) ::munmap(base_, size_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  base_ = nullptr;
  size_ = 0;
}

std::string SharedMapping::map(int fd, std::size_t size, const std::string& name, Access access) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string error = failed("fstat of", name);
    ::close(fd);
    return error;
  }
  if (size == 0) size = std::size_t(st.st_size);
  if (size == 0) {
    ::close(fd);
    return "shared memory " + name + " is empty";
  }
  // A page that is not there faults in when touched, and on a full tmpfs that is SIGBUS. The
  // creator reserves them all; an object with fewer is someone else's, or not finished.
  const uint64_t backed = uint64_t(st.st_blocks) * 512;
  if (backed < size) {
    ::close(fd);
    return "shared memory " + name + " is not fully backed (" + std::to_string(backed) + " of " +
           std::to_string(size) + " bytes reserved)";
  }
  const int protection = access == Access::kReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
  void* base = ::mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    std::string error = failed("mmap of", name);
    ::close(fd);
    return error;
  }
  reset();
  fd_ = fd;
  base_ = base;
  size_ = size;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  mode_ = st.st_mode & 07777;
  return "";
}

std::string SharedMapping::open_existing(const std::string& name, bool* missing, Access access,
                                         std::size_t size_must_be) {
  *missing = false;
  const int flags = (access == Access::kReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  const int fd = ::shm_open(name.c_str(), flags, 0);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return failed("shm_open of", name);
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    // Created and not sized yet: its creator is still at work.
    *missing = true;
    ::close(fd);
    return "shared memory " + name + " is empty";
  }
  if (size_must_be != 0 && std::size_t(st.st_size) != size_must_be) {
    ::close(fd);
    return "shared memory " + name + " has " + std::to_string(st.st_size) + " bytes, expected " +
           std::to_string(size_must_be);
  }
  return map(fd, 0, name, access);
}

std::string SharedMapping::create(const std::string& name, std::size_t size, mode_t mode) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return failed("creating shared memory", name);
  // Reserve every page now, so a full /dev/shm fails here, with a reason, and never as a SIGBUS
  // in whichever process first touches a page. posix_fallocate also sets the size.
  const int error = ::posix_fallocate(fd, 0, off_t(size));
  if (error != 0) {
    ::close(fd);
    ::shm_unlink(name.c_str());
    return "cannot reserve " + std::to_string(size) + " bytes for shared memory " + name + ": " +
           std::strerror(error);
  }
  return map(fd, size, name, Access::kReadWrite);
}

std::string SharedMapping::set_mode(mode_t mode) {
  if (::fchmod(fd_, mode) != 0)
    return std::string("fchmod of shared memory failed: ") + std::strerror(errno);
  mode_ = mode;
  return "";
}

bool SharedMapping::try_lock() {
  if (fd_ < 0) return false;
  int result;
  do {
    result = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool SharedMapping::intact() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && uint64_t(st.st_size) >= size_ &&
         uint64_t(st.st_blocks) * 512 >= size_;
}

bool SharedMapping::replaced(const std::string& name) const {
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  const bool other = ::fstat(fd, &st) == 0 && (st.st_dev != dev_ || st.st_ino != ino_);
  ::close(fd);
  return other;
}

void futex_wait(const std::atomic<uint32_t>& word, uint32_t expected, int timeout_ms) {
  timespec timeout{timeout_ms / 1000, long(timeout_ms % 1000) * 1000000L};
  ::syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAIT, expected, &timeout,
            nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, 0x7FFFFFFF, nullptr, nullptr,
            0);
}

}  // namespace protocol
