// tripline-receiver: listens for tripline's telemetry on its receiver address and port
// (protocol/endpoints.h) and prints one line per report; see --help.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "descriptor.h"
#include "endpoints.h"
#include "telemetry_message.h"

namespace {

using Clock = std::chrono::steady_clock;

// A sender that stalls mid-message cannot hold up the next one for longer than this.
constexpr int kReadTimeoutMs = 2000;

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

using plumbing::Fd;

void fail(const std::string& why) {
  std::fprintf(stderr, "tripline-receiver: %s\n", why.c_str());
  std::exit(1);
}

void warn(const std::string& what) { std::fprintf(stderr, "tripline-receiver: %s\n", what.c_str()); }

int listen_on(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("cannot create a socket: ") + std::strerror(errno));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = protocol::loopback_address(uint16_t(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    fail(std::string("cannot listen on ") + protocol::kReceiverAddress + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  return fd;
}

// Reads until kMessageSize bytes, the end of the stream or the read time-out.
std::string read_message(int fd) {
  std::string bytes;
  char chunk[protocol::kMessageSize];
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  while (bytes.size() < protocol::kMessageSize) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = recv(fd, chunk, protocol::kMessageSize - bytes.size(), 0);
    if (n <= 0) break;
    bytes.append(chunk, std::size_t(n));
  }
  return bytes;
}

// Appends whole lines with one write each, so a reader never sees half a line.
class LineFile {
 public:
  LineFile() = default;
  LineFile(const std::string& path, const std::string& header) : path_(path) {
    fd_ = Fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd_.get() < 0) fail("cannot open " + path + ": " + std::strerror(errno));
    struct stat st{};
    if (!header.empty() && fstat(fd_.get(), &st) == 0 && st.st_size == 0) append(header);
  }
  bool open_() const { return fd_.get() >= 0; }
  void append(const std::string& line) {
    const std::string whole = line + "\n";
    if (write(fd_.get(), whole.data(), whole.size()) != ssize_t(whole.size())) {
      warn("cannot append to " + path_ + ": " + std::strerror(errno));
    }
  }

 private:
  std::string path_;
  Fd fd_;
};

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CLI::App app{
      "Receives tripline's telemetry: one " + std::to_string(protocol::kMessageSize) + "-byte message per connection, four per report\n"
      "(fps, current, count, info). Prints one line per report:\n"
      "  TIME fps=F current=C count=N total=T\n"
      "where total is the running sum of count, and on exit one line:\n"
      "  summary: reports=R crossings=T skipped=S\n"
      "Malformed, short or out-of-order messages are reported on stderr and skipped.",
      "tripline-receiver"};
  int port = protocol::kTelemetryPort;
  std::string csv_path, jsonl_path;
  long reports_wanted = 0;
  double timeout_s = 0;
  bool verbose = false;
  app.add_option("--port", port, std::string("TCP port on ") + protocol::kReceiverAddress)->capture_default_str()->check(CLI::Range(1, 65535));
  app.add_option("--csv", csv_path, "append each report to this CSV file (time,fps,current,count,total)");
  app.add_option("--jsonl", jsonl_path, "append each report to this file as a JSON line");
  app.add_option("--reports", reports_wanted, "exit after this many reports (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--timeout", timeout_s, "exit after this many seconds (0: no limit); with --reports, "
                 "exit status 2 if fewer reports arrived")->check(CLI::NonNegativeNumber);
  app.add_flag("--verbose", verbose, "also print every message on stderr");
  CLI11_PARSE(app, argc, argv);

  LineFile csv, jsonl;
  if (!csv_path.empty()) csv = LineFile(csv_path, "time,fps,current,count,total");
  if (!jsonl_path.empty()) jsonl = LineFile(jsonl_path, "");
  const Fd listener(listen_on(port));

  struct sigaction action{};
  action.sa_handler = request_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s));
  protocol::ReportAssembler assembler;
  long reports = 0, skipped = 0;
  int64_t total = 0;
  int status = 0;
  while (!stop_requested && (reports_wanted == 0 || reports < reports_wanted)) {
    if (timeout_s > 0 && Clock::now() >= deadline) {
      if (reports_wanted > 0) {
        warn("timed out after " + std::to_string(timeout_s) + " s with " + std::to_string(reports) +
             " of " + std::to_string(reports_wanted) + " reports");
        status = 2;
      }
      break;
    }
    pollfd p{listener.get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const Fd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) continue;
    const std::string bytes = read_message(connection.get());
    const protocol::Parsed parsed = protocol::parse_message(bytes.data(), bytes.size());
    if (!parsed.message) {
      warn(parsed.error + "; skipped");
      ++skipped;
      continue;
    }
    const protocol::Message& m = *parsed.message;
    if (verbose) warn("message: " + protocol::message_text(m));
    const protocol::ReportAssembler::Step step = assembler.add(m);
    if (!step.warning.empty()) {
      warn(step.warning);
      ++skipped;
    }
    if (!step.report) continue;
    const protocol::Report& r = *step.report;
    ++reports;
    total += r.count;
    const std::string time = local_time_now();
    std::printf("%s fps=%d current=%d count=%d total=%lld\n", time.c_str(), r.fps, r.current, r.count,
                static_cast<long long>(total));
    if (csv.open_()) {
      csv.append(time + "," + std::to_string(r.fps) + "," + std::to_string(r.current) + "," +
                 std::to_string(r.count) + "," + std::to_string(total));
    }
    if (jsonl.open_()) {
      jsonl.append(nlohmann::json{{"time", time}, {"fps", r.fps}, {"current", r.current},
                                  {"count", r.count}, {"total", total}}
                       .dump());
    }
  }
  std::printf("summary: reports=%ld crossings=%lld skipped=%ld\n", reports,
              static_cast<long long>(total), skipped);
  return status;
}
