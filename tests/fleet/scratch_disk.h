// A tmpfs of a test's own, mounted over a new folder (every test program runs in a mount
// namespace of its own, tests/support/private-net.sh) and unmounted at the end: a disk that
// fills up when the test says so, and one whose flushes cost nothing, for tests that write
// thousands of records.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace testsupport {

struct ScratchDisk {
  std::string path;
  bool mounted = false;
  // size as mount(8) takes it: "size=4m".
  ScratchDisk(const std::string& at, const std::string& size) : path(at) {
    mkdir(path.c_str(), 0700);
    mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, (size + ",mode=0700").c_str()) == 0;
  }
  ~ScratchDisk() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  ScratchDisk(const ScratchDisk&) = delete;
  ScratchDisk& operator=(const ScratchDisk&) = delete;
  // Takes every free byte: whole pages, then what is left of the last one.
  void fill() const {
    const int fd = open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static const std::string page(65536, 'x');
    while (write(fd, page.data(), page.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
    close(fd);
  }
  void free_space() const { unlink((path + "/filler").c_str()); }
};

}  // namespace testsupport
