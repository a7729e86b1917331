// How many threads this process has, as /proc/self/task lists them: for tests that a component
// starts its threads and no others, and ends them all.
#pragma once

namespace testsupport {

int threads_of_this_process();
// A thread that was just joined can stay listed for a moment after the join returns, so the
// count is read until it holds still (three reads 10 ms apart, two seconds at most).
int settled_thread_count();

}  // namespace testsupport
