/*
 * Runs a throwaway PostgreSQL server as a child process. The constructor finds the programs, makes
 * a scratch directory, picks the user, runs initdb to its end and then calls start(); a failure on
 * the way leaves its reason in unavailable_ and ends the setup there. The child's process id in
 * postmaster_ is what start(), kill() and the destructor share: above zero it is a child still to
 * be reaped, -1 means there is none. The readiness probe and execute() both reach the server
 * through connection().
 */
#include "support/postgres_server.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

namespace mkq::testing {
namespace {

namespace fs = std::filesystem;

// The newest server Debian installed: /usr/lib/postgresql/VERSION/bin.
std::string serverPrograms() {
  std::string best;
  int bestVersion = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ignored)) {
    const int version = std::atoi(entry.path().filename().c_str());
    // Versions compare as numbers, so 15 beats 9, which it would not as text. A name without
    // leading digits counts as 0 and is never chosen; a missing directory gives no entries and so
    // an empty result.
    if (version > bestVersion && access((entry.path() / "bin/initdb").c_str(), X_OK) == 0) {
      bestVersion = version;
      best = (entry.path() / "bin").string();
    }
  }
  return best;
}

// Runs `argv` as uid/gid (when not already them) with its output in
// `output`; a new session when `session`, so that one kill takes all of it.
pid_t spawn(const std::vector<std::string>& argv, uid_t uid, gid_t gid, const std::string& dir,
            const std::string& output, bool session) {
  // The pointers lead into `argv`, which outlives the exec, and execv() needs the closing null.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (session) setsid();
  // Close-on-exec drops these two descriptors at the exec, while the dup2() copies on 0, 1 and 2
  // do not inherit the flag and stay open.
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || nothing < 0) _exit(126);
  dup2(nothing, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  // The groups go first: after setuid() the process may no longer change them. Status 126 means
  // the setup failed, 127 that the program could not be executed.
  if (geteuid() != uid && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
  if (chdir(dir.c_str()) != 0) _exit(126);
  execv(args[0], args.data());
  _exit(127);
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A death by signal is reported as a shell does: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

PostgresServer::PostgresServer() {
  bin_ = serverPrograms();
  if (bin_.empty()) {
    unavailable_ = "the PostgreSQL server (Debian postgresql-15) is not installed";
    return;
  }
  char dir[] = "/tmp/807qmk-postgres-XXXXXX";
  if (!mkdtemp(dir)) {
    unavailable_ = "no scratch directory for the server";
    return;
  }
  dir_ = dir;
  uid_ = geteuid();
  gid_ = getegid();
  if (uid_ == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      unavailable_ = "running as root, and there is no user nobody to run the server as";
      return;
    }
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    // mkdtemp() makes the directory for its owner alone, so without this the child could not enter
    // it once it has become nobody.
    if (chown(dir_.c_str(), uid_, gid_) != 0) {
      unavailable_ = "cannot give the scratch directory to nobody";
      return;
    }
  }
  const int status = waitFor(spawn({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "results", "-A", "trust",
                                    "-E", "UTF8", "--locale=C", "--no-sync"},
                                   uid_, gid_, dir_, dir_ + "/initdb.out", false));
  if (status != 0) {
    unavailable_ = "initdb failed (status " + std::to_string(status) + "), see " + dir_ + "/initdb.out";
    return;
  }
  if (!start()) unavailable_ = "the server did not start, see " + dir_ + "/server.out";
}

PostgresServer::~PostgresServer() {
  // The server must have ended before its directory, with the data and the socket, is removed.
  if (postmaster_ > 0) {
    ::kill(postmaster_, SIGINT);  // a fast shutdown: the sessions are ended
    waitFor(postmaster_);
  }
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::string PostgresServer::connection(const std::string& database) const {
  return "host=" + dir_ + " port=5432 user=results dbname=" + database;
}

bool PostgresServer::start() {
  // With no listen address there is no TCP port; 5432 only forms the socket's name in dir_, so
  // servers in different directories do not collide.
  postmaster_ = spawn({bin_ + "/postgres", "-D", dir_ + "/data", "-k", dir_, "-p", "5432", "-c",
                       "listen_addresses=", "-c", "max_connections=40", "-c", "shared_buffers=32MB"},
                      uid_, gid_, dir_, dir_ + "/server.out", true);
  const std::string ready = connection();
  // Up to 600 pauses of 50 ms, about 30 s. A server still recovering refuses the ping, and the
  // loop goes on. After a timeout postmaster_ stays set, so that the destructor still stops the
  // process.
  for (int i = 0; i < 600; ++i) {
    if (PQping(ready.c_str()) == PQPING_OK) return true;
    int status = 0;
    if (waitpid(postmaster_, &status, WNOHANG) == postmaster_) {
      // waitpid() has reaped it, and its number may be given to another process: nothing may
      // signal it again.
      postmaster_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void PostgresServer::kill() {
  if (postmaster_ <= 0) return;
  const pid_t session = postmaster_;
  ::kill(-session, SIGKILL);
  waitFor(session);
  postmaster_ = -1;
  // The backends are the postmaster's children in its session: the kill
  // took them too, but init reaps them, so wait until none is left holding
  // the data directory's shared memory.
  for (int i = 0; i < 500 && ::kill(-session, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool PostgresServer::execute(const std::string& sql, const std::string& database) const {
  PGconn* connection = PQconnectdb(this->connection(database).c_str());
  bool done = PQstatus(connection) == CONNECTION_OK;
  if (done) {
    PGresult* result = PQexec(connection, sql.c_str());
    // A statement without rows ends in COMMAND_OK, a SELECT in TUPLES_OK.
    done = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
  }
  // libpq hands out a connection object even when connecting failed, and it has to be freed as
  // well.
  PQfinish(connection);
  return done;
}

}  // namespace mkq::testing
