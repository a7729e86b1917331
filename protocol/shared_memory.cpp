#include "shared_memory.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace protocol {

namespace {

std::string failed(const std::string& what, const std::string& name) {
  return what + " " + name + " failed: " + std::strerror(errno);
}

std::string user_text(uid_t uid) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  std::string text = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    text += std::string(" (") + found->pw_name + ")";
  return text;
}

std::string group_text(gid_t gid) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  std::string text = "gid " + std::to_string(gid);
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    text += std::string(" (") + found->gr_name + ")";
  return text;
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// "" when an object with this status may be mapped by us: our user's, or (for a reader) the
// group's; else the one line that refuses it.
std::string foreign(const std::string& name, const struct stat& st, const ShmGroup& group,
                    bool as_writer) {
  if (st.st_uid == ::geteuid()) return "";
  if (!as_writer && group.set && st.st_gid == group.gid) return "";
  std::string ours = user_text(::geteuid());
  if (!as_writer && group.set) ours += " or group " + group_text(group.gid);
  return "shared memory " + name + " belongs to " + user_text(st.st_uid) + ", " +
         group_text(st.st_gid) + ", mode " + mode_text(st.st_mode) + ", not to " + ours +
         "; refused, left as it is";
}

mode_t creation_mode(const ShmGroup& group) { return group.set ? 0660 : 0600; }

int lock_without_waiting(int fd) {
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

std::string parse_shm_group(const std::string& text, ShmGroup* out) {
  *out = ShmGroup{};
  if (text.empty()) return "";
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    out->set = true;
    out->gid = found->gr_gid;
    return "";
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long number = std::strtoul(text.c_str(), &end, 10);
  if (errno == 0 && *end == '\0' && text[0] != '-' && number < 0xFFFFFFFFul) {
    out->set = true;
    out->gid = gid_t(number);
    return "";
  }
  return "'" + text + "' is neither a group name nor a group number";
}

SharedMapping::~SharedMapping() { reset(); }

SharedMapping::SharedMapping(SharedMapping&& other) noexcept { *this = std::move(other); }

SharedMapping& SharedMapping::operator=(SharedMapping&& other) noexcept {
  if (this != &other) {
    reset();
    std::swap(fd_, other.fd_);
    std::swap(area_, other.area_);
    std::swap(span_, other.span_);
    std::swap(base_, other.base_);
    std::swap(size_, other.size_);
    std::swap(dev_, other.dev_);
    std::swap(ino_, other.ino_);
    std::swap(guard_, other.guard_);
    std::swap(mode_, other.mode_);
  }
  return *this;
}

void SharedMapping::reset() {
  guard_.release();  // before the pages go: a fault there now is no longer ours to mend
  if (area_) ::munmap(area_, span_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  area_ = nullptr;
  span_ = 0;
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
  if (std::size_t(st.st_size) < size) {
    ::close(fd);
    return "shared memory " + name + " has " + std::to_string(st.st_size) + " bytes, fewer than " +
           std::to_string(size);
  }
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
  // Between two inaccessible pages: a read past either end is a fault of its own (SIGSEGV),
  // never a quiet read of whatever the process mapped next to it.
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  const std::size_t span = (size + page - 1) / page * page + 2 * page;
  void* area = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  const int protection = access == Access::kReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
  void* base = area == MAP_FAILED ? MAP_FAILED
                                  : ::mmap(static_cast<char*>(area) + page, size, protection,
                                           MAP_SHARED | MAP_FIXED, fd, 0);
  if (base == MAP_FAILED) {
    std::string error = failed("mmap of", name);
    if (area != MAP_FAILED) ::munmap(area, span);
    ::close(fd);
    return error;
  }
  GuardedRange guard(base, size, protection);
  if (!guard.guarded()) {
    ::munmap(area, span);
    ::close(fd);
    return "cannot guard shared memory " + name + ": " + std::to_string(GuardedRange::kCapacity) +
           " mappings are guarded already";
  }
  reset();
  fd_ = fd;
  area_ = area;
  span_ = span;
  base_ = base;
  size_ = size;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  mode_ = st.st_mode & 07777;
  guard_ = std::move(guard);
  return "";
}

std::string SharedMapping::open_existing(const std::string& name, bool* missing, Access access,
                                         std::size_t size_must_be, const ShmGroup& group,
                                         Refusal* why) {
  Refusal ignored;
  if (!why) why = &ignored;
  *why = Refusal::kUnusable;
  *missing = false;
  // shm_open adds O_NOFOLLOW: a link planted under /dev/shm is not followed.
  const int flags = (access == Access::kReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  const int fd = ::shm_open(name.c_str(), flags, 0);
  if (fd < 0) {
    *missing = errno == ENOENT;
    if (*missing) *why = Refusal::kMissing;
    return failed("shm_open of", name);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string error = failed("fstat of", name);
    ::close(fd);
    return error;
  }
  if (std::string refused = foreign(name, st, group, false); !refused.empty()) {
    *why = Refusal::kForeign;
    ::close(fd);
    return refused;
  }
  if (st.st_size == 0) {
    // Created and not sized yet: its creator is still at work.
    *missing = true;
    *why = Refusal::kEmpty;
    ::close(fd);
    return "shared memory " + name + " is empty";
  }
  if (size_must_be != 0 && std::size_t(st.st_size) != size_must_be) {
    ::close(fd);
    return "shared memory " + name + " has " + std::to_string(st.st_size) + " bytes, expected " +
           std::to_string(size_must_be);
  }
  // The size checked, not the size map() would find: shrunk meanwhile, the object is refused
  // as not fully backed instead of being mapped smaller than its reader takes it to be.
  const std::string error = map(fd, size_must_be, name, access);
  *why = error.empty() ? Refusal::kNone : Refusal::kUnusable;
  return error;
}

std::string SharedMapping::open_or_create(const std::string& name, std::size_t size,
                                          const ShmGroup& group, bool* created, Refusal* why) {
  Refusal ignored;
  if (!why) why = &ignored;
  *created = false;
  // Twice at most: a peer may create the name between our removing a leftover and creating.
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        error = failed("fstat of", name);
        ::close(fd);
        *why = Refusal::kUnusable;
        return error;
      }
      if (std::string refused = foreign(name, st, group, true); !refused.empty()) {
        ::close(fd);
        *why = Refusal::kForeign;
        return refused;
      }
      const bool empty = st.st_size == 0;
      if (empty && lock_without_waiting(fd) != 0) {
        ::close(fd);
        *why = Refusal::kEmpty;
        return "shared memory " + name + " is being made by another process (empty, and locked)";
      }
      // Made by us as we make it now, or a leftover (an older build's mode, another group).
      const bool as_we_make_it =
          (st.st_mode & 07777) == creation_mode(group) && (!group.set || st.st_gid == group.gid);
      if (!empty && std::size_t(st.st_size) == size && as_we_make_it) {
        if (map(fd, size, name, Access::kReadWrite).empty()) {  // map() keeps or closes fd
          *why = Refusal::kNone;
          return "";
        }
      } else {
        ::close(fd);
      }
      // An empty leftover, another size or mode, or not fully backed: a new object rather than
      // resizing or changing one a reader may have mapped.
      ::shm_unlink(name.c_str());
    } else if (errno != ENOENT) {
      *why = Refusal::kUnusable;
      return failed("shm_open of", name);
    }
    error = create(name, size, group);
    if (error.empty()) {
      *created = true;
      *why = Refusal::kNone;
      return "";
    }
    if (errno != EEXIST) break;
  }
  *why = Refusal::kUnusable;
  return error;
}

std::string SharedMapping::create(const std::string& name, std::size_t size,
                                  const ShmGroup& group) {
  const mode_t mode = creation_mode(group);
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return failed("creating shared memory", name);
  const auto give_up = [&](const std::string& why, int error) {
    ::close(fd);
    ::shm_unlink(name.c_str());
    errno = error;
    return why;
  };
  // Locked while it is empty: a peer that finds it so knows its creator is at work.
  if (lock_without_waiting(fd) != 0) return give_up(failed("locking shared memory", name), errno);
  // The mode exactly, whatever the umask; the group's, when there is one.
  if (group.set && ::fchown(fd, uid_t(-1), group.gid) != 0)
    return give_up("cannot give shared memory " + name + " to " + group_text(group.gid) + ": " +
                       std::strerror(errno),
                   errno);
  if (::fchmod(fd, mode) != 0) return give_up(failed("setting the mode of", name), errno);
  // Reserve every page now, so a full /dev/shm fails here, with a reason, and never as a SIGBUS
  // in whichever process first touches a page. posix_fallocate also sets the size.
  const int error = ::posix_fallocate(fd, 0, off_t(size));
  if (error != 0)
    return give_up("cannot reserve " + std::to_string(size) + " bytes for shared memory " + name +
                       ": " + std::strerror(error),
                   error);
  const std::string mapped = map(fd, size, name, Access::kReadWrite);
  if (!mapped.empty()) {
    ::shm_unlink(name.c_str());
    errno = 0;
  }
  return mapped;
}

bool SharedMapping::try_lock() { return fd_ >= 0 && lock_without_waiting(fd_) == 0; }

bool SharedMapping::intact() const {
  struct stat st {};
  return fd_ >= 0 && !broken() && ::fstat(fd_, &st) == 0 && uint64_t(st.st_size) >= size_ &&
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
