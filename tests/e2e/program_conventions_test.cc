// The conventions all four programs keep on the command line: --help and
// --version (and -h, -V) answer on standard output with status 0, a write
// error there is status 1 with the reason on standard error, and a usage
// error names the program, says what is wrong and where to look (status 2).
// All of them show the names they were given there so that no byte of them
// acts on the terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/text_files.h"

namespace e2e {
namespace {

using mkq::testing::contentOf;

struct Program {
  const char* name;  // as it names itself in its messages
  const char* path;
};
const Program k807qmk{"807qmk", MKQ_PROGRAM};
const Program kReport{"807qmk-report", MKQ_REPORT};
const Program kSim{"decade-sim", MKQ_SIM};
const Program kResults{"807qmk-results", MKQ_RESULTS};

// Where standard output goes.
enum class Output { file, fullDisk };

struct Case {
  std::string label;  // the test's name
  Program program;
  std::vector<std::string> args;
  Output output;
  int status;
  std::string out;  // what standard output starts with
  std::string err;  // standard error, whole; the program's name stands for PROG
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
  return text;
}

class ProgramConventionsTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/807qmk-conventions-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::remove((dir_ + "/out").c_str());
    std::remove((dir_ + "/err").c_str());
    ::rmdir(dir_.c_str());
  }

  // Runs the program with no input; its exit status, -1 if it did not exit.
  int run(const Case& c) {
    const std::string out = c.output == Output::fullDisk ? "/dev/full" : dir_ + "/out";
    const std::string err = dir_ + "/err";
    pid_t child = ::fork();
    if (child == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || o < 0 || e < 0) ::_exit(126);
      ::dup2(in, STDIN_FILENO);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(c.program.path)};
      for (const std::string& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string out() const { return contentOf(dir_ + "/out"); }
  std::string err() const { return contentOf(dir_ + "/err"); }

  std::string dir_;
};

TEST_P(ProgramConventionsTest, AnswersAsItsConventionsSay) {
  const Case& c = GetParam();
  EXPECT_EQ(run(c), c.status);
  EXPECT_EQ(err(), replaced(c.err, "PROG", c.program.name));
  if (c.output == Output::file) {
    const std::string expected = replaced(c.out, "PROG", c.program.name);
    EXPECT_EQ(out().substr(0, expected.size()), expected);
    if (c.status != 0) {
      EXPECT_EQ(out(), "") << "nothing on standard output after an error";
    }
  }
}

const std::string kFull = "PROG: write error: No space left on device\n";

std::vector<Case> casesFor(const char* label, const Program& program, const std::string& unknownValue,
                           const std::string& valueOption, const std::string& missingValue) {
  const std::string l = label;
  return {
      {l + "Help", program, {"--help"}, Output::file, 0, "Usage: PROG ", ""},
      {l + "ShortHelp", program, {"-h"}, Output::file, 0, "Usage: PROG ", ""},
      {l + "Version", program, {"--version"}, Output::file, 0, "PROG " MKQ_VERSION "\n", ""},
      {l + "ShortVersion", program, {"-V"}, Output::file, 0, "PROG " MKQ_VERSION "\n", ""},
      {l + "HelpOnAFullDisk", program, {"--help"}, Output::fullDisk, 1, "", kFull},
      {l + "VersionOnAFullDisk", program, {"-V"}, Output::fullDisk, 1, "", kFull},
      {l + "UnknownOption",
       program,
       {unknownValue, "--frobnicate"},
       Output::file,
       2,
       "",
       "PROG: unknown option --frobnicate\nTry 'PROG --help'.\n"},
      {l + "OptionWithoutItsValue",
       program,
       {valueOption},
       Output::file,
       2,
       "",
       "PROG: option " + valueOption + " needs " + missingValue + "\nTry 'PROG --help'.\n"},
  };
}

// Names from the command line on standard error: a byte that would act on
// the terminal (here: set its title, clear the screen) is shown escaped,
// and a name in UTF-8 stays readable.
const std::string kHostile = "nope\x1B]0;PWNED\x07\x1B[2J";
const std::string kHostileShown = "nope\\u001B]0;PWNED\\u0007\\u001B[2J";
const std::string kNoFile = ": No such file or directory\n";
const std::string kTry = "\nTry 'PROG --help'.\n";

std::vector<Case> namesShownCases() {
  return {
      {"ReportLogName",
       kReport,
       {kHostile},
       Output::file,
       2,
       "",
       "PROG: cannot open the log " + kHostileShown + kNoFile},
      {"ReportPageName",
       kReport,
       {"/dev/null", "-o", "/nonexistent/" + kHostile},
       Output::file,
       2,
       "",
       "PROG: cannot open the page /nonexistent/" + kHostileShown + kNoFile},
      {"ReportUnknownOptionShown",
       kReport,
       {"-" + kHostile},
       Output::file,
       2,
       "",
       "PROG: unknown option -" + kHostileShown + kTry},
      {"ReportSecondLog",
       kReport,
       {"run.jsonl", kHostile},
       Output::file,
       2,
       "",
       "PROG: only one log can be given, not also " + kHostileShown + kTry},
      {"ReportUtf8Name",
       kReport,
       {"Pr\xC3\xBC"
        "fung\xFF.jsonl"},
       Output::file,
       2,
       "",
       "PROG: cannot open the log Pr\xC3\xBC"
       "fung\\xFF.jsonl" +
           kNoFile},
      {"ProgramDevice",
       k807qmk,
       {kHostile},
       Output::file,
       0,
       "",
       "PROG: failure 68 (device not available): " + kHostileShown + kNoFile},
      {"ProgramUnknownOptionShown",
       k807qmk,
       {"--" + kHostile},
       Output::file,
       2,
       "",
       "PROG: unknown option --" + kHostileShown + kTry},
      {"ProgramUrl",
       k807qmk,
       {"rfc2217://" + kHostile},
       Output::file,
       2,
       "",
       "PROG: no port number in rfc2217://" + kHostileShown + kTry},
      {"ProgramLogName",
       k807qmk,
       {"--log", "/nonexistent/" + kHostile, "/dev/null"},
       Output::file,
       2,
       "",
       "PROG: cannot open the log file /nonexistent/" + kHostileShown + kNoFile},
      {"ProgramMetaKey",
       k807qmk,
       {"--plan", "p.toml", "--meta", kHostile + "=1", "--meta", kHostile + "=2"},
       Output::file,
       2,
       "",
       "PROG: option --meta gives the key " + kHostileShown + " twice" + kTry},
      {"ProgramDeviceTwice",
       k807qmk,
       {"--plan", "p.toml", kHostile, kHostile},
       Output::file,
       2,
       "",
       "PROG: the device " + kHostileShown + " is given twice" + kTry},
      {"SimUnknownOptionShown",
       kSim,
       {kHostile},
       Output::file,
       2,
       "",
       "PROG: unknown option " + kHostileShown + kTry},
      {"SimOptionValue",
       kSim,
       {"--rate", kHostile},
       Output::file,
       2,
       "",
       "PROG: bad --rate: " + kHostileShown + kTry},
      {"SimOneUnitsOption",
       kSim,
       {"--unit", "1:" + kHostile},
       Output::file,
       2,
       "",
       "PROG: unknown option " + kHostileShown + " in --unit 1:" + kHostileShown + kTry},
      // A path, not a name looked up in PATH: a directory there that the
      // user may not search would make it "Permission denied".
      {"SimCommand",
       kSim,
       {"--run", "/nonexistent/" + kHostile},
       Output::file,
       127,
       "",
       "PROG: cannot run /nonexistent/" + kHostileShown + kNoFile},
  };
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (auto&& part : {casesFor("Program", k807qmk, "/dev/null", "--trace", "a file"),
                      casesFor("Report", kReport, "run.jsonl", "-o", "a file"),
                      casesFor("Sim", kSim, "--nak", "--status", "a value"),
                      casesFor("Results", kResults, "history", "--results", "a value"), namesShownCases()})
    cases.insert(cases.end(), part.begin(), part.end());
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllThree, ProgramConventionsTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.label; });

}  // namespace
}  // namespace e2e
