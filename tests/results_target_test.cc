// Where --results points: a file or a server, and the server named in every
// message without its password, however the password was written.
#include "records/results_target.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mkq::results {
namespace {

using Engine = ResultsTarget::Engine;

TEST(ResultsTargetTest, ServersAreNamedWithoutTheirPasswords) {
  const struct {
    std::string given;
    Engine engine;
    std::string shown;
    std::string secret;  // what must never show
  } cases[] = {
      {"results.db", Engine::sqlite, "results.db", ""},
      {"./dbname=x.db", Engine::sqlite, "./dbname=x.db", ""},
      {"postgresql://qa:s3cr%40t@db.example/results", Engine::postgres,
       "postgresql://qa:***@db.example/results", "s3cr@t"},
      {"postgres://qa@db/results?sslmode=require&password=hunter2", Engine::postgres,
       "postgres://qa@db/results?sslmode=require&password=***", "hunter2"},
      {"host=db user=qa password=hunter2 dbname=results", Engine::postgres,
       "host=db user=qa password=*** dbname=results", "hunter2"},
      {"host=db password = 'with space' dbname=results", Engine::postgres,
       "host=db password=*** dbname=results", "with space"},
      {"postgresql://", Engine::postgres, "postgresql://", ""},
  };
  for (const auto& one : cases) {
    ResultsTarget target = resultsTargetOf(one.given);
    EXPECT_EQ(target.engine, one.engine) << one.given;
    EXPECT_EQ(target.shown, one.shown) << one.given;
    EXPECT_EQ(target.location, one.given);
    if (one.secret.empty()) continue;
    EXPECT_EQ(target.shown.find(one.secret), std::string::npos);
    EXPECT_EQ(target.key.find(one.secret), std::string::npos) << "the pending list keeps the key";
    bool masked = false;
    for (const std::string& secret : target.secrets) masked = masked || secret == one.secret;
    EXPECT_TRUE(masked) << one.given << ": libpq's own messages are masked too";
  }
}

TEST(ResultsTargetTest, TheDefaultFileIsInTheUsersDataDirectory) {
  const char* data = std::getenv("XDG_DATA_HOME");
  const std::string saved = data ? data : "";
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_DATA_HOME", "/srv/qa/data", 1);
  EXPECT_EQ(resultsTargetOf("").location, "/srv/qa/data/807qmk/results.db");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/home/qa", 1);
  EXPECT_EQ(defaultStorePath(), "/home/qa/.local/share/807qmk/results.db");
  ::setenv("HOME", home.c_str(), 1);
  if (data)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace mkq::results
