// PostgresServer: a PostgreSQL server of the test's own, made with initdb
// in a scratch directory and listening on a Unix socket there only, run as
// an unprivileged user (nobody, when the test runs as root: initdb refuses
// root), stopped and removed with the object. Where the server's programs
// are not installed, it says why and the test skips.
#pragma once

#include <sys/types.h>

#include <string>

namespace mkq::testing {

class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Empty when the server runs; else why it does not.
  const std::string& unavailable() const { return unavailable_; }
  // A libpq connection string for database `database`.
  std::string connection(const std::string& database = "postgres") const;
  // Runs `sql` as the server's superuser; true when it succeeded.
  bool execute(const std::string& sql, const std::string& database = "postgres") const;

  // The whole server, postmaster and every backend, killed at once as a
  // crash would; start() brings it back (it recovers from its write-ahead log).
  void kill();
  bool start();

 private:
  std::string bin_;
  std::string dir_;
  std::string unavailable_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t postmaster_ = -1;
};

}  // namespace mkq::testing
