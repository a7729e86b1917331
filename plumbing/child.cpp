/*
 * Starts a program with fork and execve, watches it with waitpid, and ends it with SIGTERM and
 * then SIGKILL. The constructor waits on a close-on-exec pipe, so it learns whether the exec
 * worked before it returns. After that pid_ is the state: non-negative while the child has not
 * been reaped, -1 once it has. wait_exit(), signal() and stop() ask running() first, which reaps a
 * child that has ended, so they do not signal a pid the system may have given to another process.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace plumbing {

Child::Child(std::string name, const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env, const std::string& output_path)
    : name_(std::move(name)) {
  if (argv.empty()) throw std::invalid_argument("Child: empty argv");
  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_strings;
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) merged[std::string(*e, std::size_t(eq - *e))] = eq + 1;
  }
  // Assigned after the inherited variables, so the caller's value wins when a name is in both.
  for (const auto& [key, value] : env) merged[key] = value;
  for (const auto& [key, value] : merged) env_strings.push_back(key + "=" + value);
  // Pointers are taken only once env_strings is complete: a later push_back could move the strings
  // and leave them dangling.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_fd = -1;
  if (!output_path.empty()) {
    out_fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out_fd < 0)
      throw std::runtime_error("cannot open " + output_path + ": " + std::strerror(errno));
  }
  int report[2];  // carries errno of a failed exec back to the tool
  if (::pipe2(report, O_CLOEXEC) != 0) {
    if (out_fd >= 0) ::close(out_fd);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would never trigger the death signal; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // The signal mask survives execve, so a SIGTERM blocked in the tool would stay blocked in the
    // program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, STDIN_FILENO);
    if (out_fd >= 0) {
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(out_fd, STDERR_FILENO);
    }
    ::execve(args[0], args.data(), envp.data());
    const int err = errno;
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  // Saved at once, because the close calls below may overwrite errno.
  const int fork_errno = errno;
  ::close(report[1]);
  if (out_fd >= 0) ::close(out_fd);
  if (pid_ < 0) {
    ::close(report[0]);
    throw std::runtime_error("cannot start " + name_ + ": fork: " + std::strerror(fork_errno));
  }
  int exec_errno = 0;
  // A successful exec closes the child's write end and this reads 0 bytes; a failed one delivers
  // its errno. The parent's own write end had to be closed first, or the end of the pipe would
  // never come.
  const ssize_t n = ::read(report[0], &exec_errno, sizeof exec_errno);
  ::close(report[0]);
  if (n == sizeof exec_errno) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(exec_errno));
  }
}

Child::Child(Child&& other) noexcept
    : name_(std::move(other.name_)),
      pid_(other.pid_),
      exit_code_(other.exit_code_),
      wait_status_(other.wait_status_),
      destruction_grace_(other.destruction_grace_) {
  // Leaves the moved-from object with nothing to stop, so its destructor does not kill the child
  // that now belongs to this one.
  other.pid_ = -1;
}

Child::~Child() { stop(destruction_grace_); }

void Child::reaped(int status) {
  wait_status_ = status;
  // A program killed by SIGKILL (9) gets 128 + 9 = 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
}

bool Child::running() {
  if (pid_ < 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped(status);
  return pid_ >= 0;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    // Checked after running(), so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return wait_status_;
}

void Child::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

void Child::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  if (grace.count() > 0) {
    ::kill(pid_, SIGTERM);
    if (wait_exit(grace)) return;
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) reaped(status);
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  return "wait status " + std::to_string(status);
}

}  // namespace plumbing
