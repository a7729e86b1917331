/*
 * Counts the threads listed in /proc/self/task and can repeat the count until it settles.
 */
#include "thread_count.h"

#include <dirent.h>

#include <chrono>
#include <memory>
#include <thread>

namespace testsupport {

int threads_of_this_process() {
  int n = 0;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/task"), closedir);
  if (!dir) return 0;
  while (const dirent* e = readdir(dir.get())) n += e->d_name[0] != '.';
  return n;
}

int settled_thread_count() {
  int last = threads_of_this_process(), same = 0;
  for (int i = 0; i < 200 && same < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = threads_of_this_process();
    // A change starts the run again: after a first count of 5, reads of 4, 4, 4, 4 take same
    // through 0, 1, 2, 3.
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace testsupport
