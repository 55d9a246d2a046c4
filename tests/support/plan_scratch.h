// PlanScratch: the directory of one test's plan run (its plan, JUnit file
// and log), removed with it, and the check CI makes of the JUnit file before
// it reads it. For the whole-program tests of plan mode.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace e2e {

// Plans that keep a run short: with the unit's fast motor (--motor-ms 5) the
// reading is on its setpoint by the first query after the pause, and at rest
// once it has stood for 100 ms, on the third query.
inline const std::string kQuickRules =
    "[defaults]\n"
    "tolerance = 2\n"
    "settle_timeout_ms = 1200\n"
    "query_interval_ms = 50\n"
    "stable_ms = 100\n"
    "on_fail = \"continue\"\n";

class PlanScratch {
 public:
  PlanScratch() {
    char dir[] = "/tmp/807qmk-plan-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("no scratch directory for the plan's files");
    dir_ = dir;
  }
  ~PlanScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PlanScratch(const PlanScratch&) = delete;
  PlanScratch& operator=(const PlanScratch&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // `text` as the file `name`; its path.
  std::string writePlan(const std::string& text, const std::string& name = "plan.toml") const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

  // The JUnit file checked against doc/junit.xsd.
  void expectValidJUnit() const {
    if (access("/usr/bin/xmllint", X_OK) != 0) {
      std::cout << "xmllint (Debian libxml2-utils) is not installed: the schema check is left out\n";
      return;
    }
    auto [out, status] =
        shell("xmllint --noout --schema " MKQ_SOURCE_DIR "/doc/junit.xsd '" + path("junit.xml") + "' 2>&1");
    EXPECT_EQ(status, 0) << out;
  }

 private:
  std::string dir_;
};

}  // namespace e2e
