/*
 * Runs a PostgreSQL cluster under the postgres account and queries it through libpq over a Unix
 * socket. The constructor makes the folders, lets initdb finish and calls start, which returns
 * once the server answers a ping. kill and stop both end by killing the process group and clearing
 * process_, after which start can launch a new server on the same data. Both need a process_ to
 * act on; the destructor checks for one first.
 */
#include "postgres_server.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Whether uid is mapped into this user namespace.
bool mapped(uid_t uid) {
  std::ifstream map("/proc/self/uid_map");
  unsigned long inside = 0, outside = 0, count = 0;
  // Each line of the map gives the first id inside, the first id outside and a length. With "0
  // 1000 1" only uid 0 is mapped: for uid 104, 104 - 0 is not below 1. Testing uid >= inside first
  // keeps the unsigned subtraction from wrapping.
  while (map >> inside >> outside >> count)
    if (uid >= inside && uid - inside < count) return true;
  return false;
}

struct Account {
  uid_t uid;
  gid_t gid;
};

Account postgres_account() {
  const passwd* p = getpwnam("postgres");
  if (!p) throw std::runtime_error("no user postgres");
  return {p->pw_uid, p->pw_gid};
}

// argv run as the postgres user, in a process group that ends with the test's process.
std::vector<std::string> as_postgres(const std::vector<std::string>& argv) {
  // The shell gets "watchdog" as $0 and the test's pid as $1, which shift drops so that "$@" is
  // argv alone. The background loop looks for that pid every half second, and kill -9 0 then hits
  // its whole process group, so the command must run in a group apart from the test's. exec puts
  // the program in the shell's place, so the pid the caller holds is the program's own.
  const Account a = postgres_account();
  std::vector<std::string> out{
      kSetpriv,
      "--reuid=" + std::to_string(a.uid),
      "--regid=" + std::to_string(a.gid),
      "--clear-groups",
      "--",
      "/bin/sh",
      "-c",
      "p=$1; shift; (while [ -d /proc/$p ]; do sleep 0.5; done; kill -9 0) "
      "& exec \"$@\"",
      "watchdog",
      std::to_string(getpid())};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void own(const std::string& path, mode_t mode) {
  // mkdir's mode is cut by the umask, so chmod sets it again exactly. A folder that exists already
  // makes mkdir fail, and so this throws.
  const Account a = postgres_account();
  if (mkdir(path.c_str(), mode) != 0 || chown(path.c_str(), a.uid, a.gid) != 0 ||
      chmod(path.c_str(), mode) != 0)
    throw std::runtime_error("cannot make " + path + " for postgres");
}

}  // namespace

std::string PostgresServer::unavailable() {
  if (access((std::string(kBin) + "postgres").c_str(), X_OK) != 0)
    return "PostgreSQL 15 (Debian's postgresql-15) is not installed";
  const passwd* p = getpwnam("postgres");
  if (!p) return "there is no user postgres to run PostgreSQL as";
  // An unmapped uid can neither be switched to nor given files, so setpriv and chown would both
  // fail.
  if (!mapped(p->pw_uid))
    return "the user postgres is not mapped here (the test needs private-net.sh --users, as root)";
  return "";
}

PostgresServer::PostgresServer(const std::string& dir)
    : dir_(dir), data_(dir + "/pg"), socket_(dir + "/pg-socket") {
  // The server, as another user, must reach its folders below the test's.
  chmod(dir_.c_str(), 0755);
  // PostgreSQL refuses a data folder that others can access, while the socket's folder must let
  // the test's user through.
  own(data_, 0700);
  own(socket_, 0755);
  Process initdb(as_postgres({std::string(kBin) + "initdb", "-D", data_, "-A", "trust", "-U",
                              "postgres", "-E", "UTF8", "--locale=C", "--no-sync"}),
                 Env{}, dir_ + "/initdb.log");
  const auto status = initdb.wait_exit(60s);
  // This is the raw wait status, so anything but 0 covers a failing exit code as well as death by
  // a signal; none means that initdb was still running at the timeout.
  if (!status || *status != 0)
    throw std::runtime_error("initdb failed: " + read_file(dir_ + "/initdb.log"));
  start();
}

PostgresServer::~PostgresServer() {
  if (process_) kill();
}

void PostgresServer::start() {
  // fsync off: the tests kill processes, never the machine, and the page cache outlives them.
  process_ = std::make_unique<Process>(
      as_postgres({std::string(kBin) + "postgres", "-D", data_, "-c", "listen_addresses=", "-c",
                   "unix_socket_directories=" + socket_, "-c", "fsync=off"}),
      Env{}, dir_ + "/postgres.log");
  // The wait also ends when the process dies, so a failed start is reported at once and not after
  // the full 30 s; the second running() check tells the two outcomes apart.
  const std::string conninfo = url();
  if (!wait_until([&] { return PQping(conninfo.c_str()) == PQPING_OK || !process_->running(); },
                  30s) ||
      !process_->running())
    throw std::runtime_error("PostgreSQL did not start: " + log());
}

void PostgresServer::kill() {
  // The server's group: the postmaster, its backends and the watchdog.
  ::kill(-process_->pid(), SIGKILL);
  process_->kill();
  process_.reset();
}

void PostgresServer::stop() {
  process_->signal(SIGINT);
  // The result is not looked at: a server that is still up after the wait is killed below. The
  // group is signalled even after a clean exit, because the watchdog in it lives on.
  process_->wait_exit(30s);
  ::kill(-process_->pid(), SIGKILL);
  process_->kill();
  process_.reset();
}

std::string PostgresServer::url() const {
  return "postgresql:///postgres?host=" + socket_ + "&user=postgres";
}

// Each call opens a connection of its own. Rows (1, a) and (2, b) come back as "1|a", a newline
// and "2|b"; a NULL reads as an empty column, and a command that returns no rows gives "". The
// error text is copied before PQfinish frees it, and the throw waits until the connection is
// released.
std::string PostgresServer::query(const std::string& sql) const {
  PGconn* conn = PQconnectdb(url().c_str());
  std::string out, error;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* r = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(r);
    if (status == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) {
        if (i) out += "\n";
        for (int c = 0; c < PQnfields(r); ++c)
          out += (c ? "|" : "") + std::string(PQgetvalue(r, i, c));
      }
    } else if (status != PGRES_COMMAND_OK) {
      error = PQerrorMessage(conn);
    }
    PQclear(r);
  } else {
    error = PQerrorMessage(conn);
  }
  PQfinish(conn);
  if (!error.empty()) throw std::runtime_error("query \"" + sql + "\" failed: " + error);
  return out;
}

std::string PostgresServer::log() const { return read_file(dir_ + "/postgres.log"); }

}  // namespace testsupport
