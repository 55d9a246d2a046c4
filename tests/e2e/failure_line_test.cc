// The line on standard error after a failure report: what failed, in
// English, with the device and the system's reason, while standard output
// holds the German report exactly as before and the exit status stays 0.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/harness.h"

namespace e2e {
namespace {

// The unprivileged user a run as root drops to, to be refused as a user is.
constexpr uid_t kNobody = 65534;

using Outcome = SeparateStreams;

// The program run to its end with `input` on standard input and both
// output streams kept apart; as `user` when given (the test runs as root).
Outcome runToEnd(const std::vector<std::string>& args, const std::string& input, uid_t user = 0) {
  std::vector<std::string> argv{user == 0 ? std::string(MKQ_PROGRAM) : programForAnyone()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (user == 0) return runSeparately(argv, input);
  return runSeparately(argv, input, [user] {
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(126);
  });
}

// Standard output ends with the report's line and its line end, and has no
// word of the English line.
void expectReportOnlyOnStandardOutput(const Outcome& run, std::string_view german) {
  std::regex report("\r\n" + std::string(german) +
                    " in Modul 807QMK   an Adresse [0-9A-F]{4}:[0-9A-F]{4}\r\n$");
  EXPECT_TRUE(std::regex_search(run.out, report)) << hex(run.out);
  EXPECT_EQ(run.out.find("failure"), std::string::npos) << hex(run.out);
  EXPECT_EQ(run.status, 0);
}

std::string program() { return "807qmk"; }

TEST(FailureLineRun, AMissingPortIsNamedWithTheSystemsReason) {
  Outcome run = runToEnd({"/dev/mkq-no-such-port"}, "");
  EXPECT_EQ(
      run.err,
      program() + ": failure 68 (device not available): /dev/mkq-no-such-port: No such file or directory\n");
  expectReportOnlyOnStandardOutput(run, "Ger\x84t nicht verf\x81gbar");
}

// Root opens any port, so a run as root is refused as a user would be: as
// the unprivileged user, on a port only root may open. No group may open
// it either, so joining one is not advised.
TEST(FailureLineRun, APortWithoutAccessForAnyGroupSaysSo) {
  UnitPort unit;
  uid_t user = 0;
  std::string mode = "0600";
  if (getuid() == 0) {
    ASSERT_EQ(chmod(unit.path().c_str(), 0600), 0);
    user = kNobody;
  } else {
    ASSERT_EQ(chmod(unit.path().c_str(), 0), 0);  // the owner only passes what the mode lets through
    mode = "0000";
  }
  Outcome run = runToEnd({unit.path()}, "", user);
  EXPECT_EQ(run.err, program() + ": failure 70 (permission denied): " + unit.path() +
                         ": Permission denied; its mode " + mode +
                         " lets no group read and write it, so joining one would not help\n");
  expectReportOnlyOnStandardOutput(run, "Zugriff verweigert");
}

// A port its group may read and write is for that group, whichever it is:
// joining it is the way in.
TEST(FailureLineRun, APortOfAGroupNamesThatGroup) {
  if (getuid() != 0) GTEST_SKIP() << "giving a port to another group needs root";
  for (const char* name : {"dialout", "uucp"}) {
    group* other = getgrnam(name);
    if (!other) continue;
    SCOPED_TRACE(name);
    UnitPort unit;
    ASSERT_EQ(chown(unit.path().c_str(), 0, other->gr_gid), 0);
    ASSERT_EQ(chmod(unit.path().c_str(), 0660), 0);
    Outcome run = runToEnd({unit.path()}, "", kNobody);
    EXPECT_EQ(run.err, program() + ": failure 70 (permission denied): " + unit.path() +
                           ": Permission denied; the port is for the group " + name + ": usermod -a -G " +
                           name + " " + getpwuid(kNobody)->pw_name + ", then log in again\n");
  }
}

TEST(FailureLineRun, APortInUseNamesTheProcessThatHoldsIt) {
  UnitPort unit;
  ProgramRun first({unit.path()});
  ASSERT_TRUE(first.waitForOutput(kPrompt)) << first.output();  // it holds the port now

  Outcome second = runToEnd({unit.path()}, "");
  // Root passes the driver's exclusive use and meets the lock; a user is
  // turned away by the driver. Either way the holder is the first run.
  std::regex line(std::regex_replace(program(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                  ": failure 55 \\(file already open\\): " + unit.path() +
                  ": (locked by another process|Device or resource busy); held by process " +
                  std::to_string(first.pid()) + " \\(807qmk\\)\n");
  EXPECT_TRUE(std::regex_match(second.err, line)) << second.err;
  expectReportOnlyOnStandardOutput(second,
                                   "Datei bereits ge\x94"
                                   "ffnet");
  first.type("\r");  // an empty setpoint: the first run ends as usual
  EXPECT_EQ(first.wait(), 0);
}

TEST(FailureLineRun, ASilentUnitIsNamedWithWhatWasAwaited) {
  UnitPort unit;
  Outcome run = runToEnd({unit.path()}, "1\r");
  EXPECT_EQ(run.err, program() + ": failure 24 (device timeout): " + unit.path() +
                         ": the unit sent nothing for 10 seconds\n");
  expectReportOnlyOnStandardOutput(run, "Laufzeitfehler am Ger\x84t");
}

// A reply without its ETX fills the text storage (failure 14): the unit's
// doing, so its device is named, and what it did.
TEST(FailureLineRun, AReplyThatNeverEndsNamesTheDeviceAndSaysSo) {
  Outcome run = runSeparately({MKQ_SIM, "--no-etx", "--rate", "20000", "--run", MKQ_PROGRAM}, "1\r");
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex(program() + ": failure 14 \\(out of text space\\): /dev/pts/[0-9]+: "
                                      "the unit's reply never ended: no ETX came\n")))
      << run.err;
  expectReportOnlyOnStandardOutput(run, "Platz f\x81r Zeichenkette nicht ausreichend");
}

// A failure that is not the port's names no device.
TEST(FailureLineRun, TheEndOfRedirectedInputNamesNoDevice) {
  UnitPort unit;
  Outcome run = runToEnd({unit.path()}, "");
  EXPECT_EQ(run.err, program() + ": failure 62 (input past end of file)\n");
  expectReportOnlyOnStandardOutput(run, "Eingabe nach Dateiende");
}

// A break and a normal end are no failures: nothing on standard error.
TEST(FailureLineRun, NoFailureNoLine) {
  UnitPort unit;
  for (const char* input : {"\r", "12\x03"}) {
    Outcome run = runToEnd({unit.path()}, input);
    EXPECT_EQ(run.err, "") << hex(input);
    EXPECT_EQ(run.status, 0);
  }
}

}  // namespace
}  // namespace e2e
