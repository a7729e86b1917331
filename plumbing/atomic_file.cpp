#include "atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plumbing {

namespace {

// Six letters or digits nobody can guess, for a temporary name.
std::string random_tag() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
    // Without the kernel's randomness the name is guessable, but O_EXCL still never follows.
    static unsigned counter = 0;
    const unsigned seed = unsigned(::getpid()) * 2654435761u + ++counter;
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = (unsigned char)(seed >> (i * 5));
  }
  std::string tag;
  for (unsigned char b : bytes) tag += kLetters[b % (sizeof kLetters - 1)];
  return tag;
}

// How many names are tried before giving up: each one taken means someone is planting files.
constexpr int kNameAttempts = 100;

}  // namespace

int create_exclusive(const std::string& path, mode_t mode, int extra_flags) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extra_flags,
                mode);
}

std::string write_file_atomically(const std::string& path, const void* data, std::size_t size,
                                  mode_t mode, Folder folder) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Dot name: directory listings and globs such as *.png skip it until the rename.
  std::string temp = dir + "." + name + ".tmp";
  int fd = -1;
  if (folder == Folder::kOurs) {
    // A leftover of a crash, or a link someone planted: the name goes, its target stays
    // untouched.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
      return "cannot remove " + temp + ": " + std::strerror(errno);
    fd = create_exclusive(temp, mode);
  } else {
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
      temp = dir + "." + name + "." + random_tag() + ".tmp";
      fd = create_exclusive(temp, mode);
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) return "cannot create " + temp + ": " + std::strerror(errno);
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  std::string error;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + temp + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      break;
    }
    done += std::size_t(n);
  }
  if (error.empty() && ::fsync(fd) != 0)
    error = "cannot flush " + temp + ": " + std::strerror(errno);
  if (::close(fd) != 0 && error.empty())
    error = "cannot close " + temp + ": " + std::strerror(errno);
  if (error.empty() && ::rename(temp.c_str(), path.c_str()) != 0)
    error = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
  if (!error.empty()) ::unlink(temp.c_str());
  return error;
}

}  // namespace plumbing
