// What /proc says about a running process: how many descriptors it holds and how much memory is
// resident. Both are sampled, not exact: a connection may be in flight.
#pragma once

#include <sys/types.h>

#include <string>

namespace plumbing {

// Entries of /proc/PID/fd; -1 when they cannot be read (the process is gone, say).
int open_descriptors(pid_t pid);
// VmRSS of /proc/PID/status in kB; -1 when it cannot be read.
long resident_kb(pid_t pid);
// The folder of the running program, from /proc/self/exe; "." when it cannot be read.
std::string program_dir();

}  // namespace plumbing
