/*
 * Checks how command-line arguments become a CommandLine, and how a console's other name is
 * resolved to the terminal behind it. Nearly all tests are tables: a row holds the arguments,
 * without the program's name, and either the fields they must give or the error they must cause.
 * The loops compare the error first and leave a refused row there, so its other fields mostly go
 * unread. An empty error text means that the arguments were accepted. The console test is the one
 * that touches the file system, with a small sysfs tree it builds and removes itself.
 */
#include "runtime/command_line.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

namespace mkq {
namespace {

// `error` says only whether the arguments are refused, not with which text. The other fields are
// compared only in rows where it is false.
struct Case {
  std::vector<std::string> args;
  std::string device;
  std::string trace;
  bool help;
  bool version;
  bool error;
};

TEST(CommandLineTest, ReadsDeviceAndOptionsOrSaysWhatIsWrong) {
  // No arguments at all are accepted and leave the device empty, while a single empty argument is
  // refused. After "--" a name may begin with a dash. A device server's URL needs a host and a
  // port from 1 to 65535 with nothing after it, and an IPv6 address must stand in brackets, as its
  // own colons could not be told from the one before the port.
  const Case cases[] = {
      {{}, "", "", false, false, false},
      {{"/dev/ttyUSB0"}, "/dev/ttyUSB0", "", false, false, false},
      {{"--help"}, "", "", true, false, false},
      {{"-h", "/dev/ttyUSB0"}, "/dev/ttyUSB0", "", true, false, false},
      {{"--version"}, "", "", false, true, false},
      {{"-V"}, "", "", false, true, false},
      {{"--trace", "t.log", "/dev/pts/3"}, "/dev/pts/3", "t.log", false, false, false},
      {{"/dev/pts/3", "--trace=t.log"}, "/dev/pts/3", "t.log", false, false, false},
      {{"--", "-odd-name"}, "-odd-name", "", false, false, false},
      {{"--frobnicate"}, "", "", false, false, true},
      {{"-x"}, "", "", false, false, true},
      {{"/dev/a", "/dev/b"}, "/dev/a", "", false, false, true},
      {{"--trace"}, "", "", false, false, true},
      {{"--trace="}, "", "", false, false, true},
      {{""}, "", "", false, false, true},
      {{"rfc2217://unit-7.lab:4001"}, "rfc2217://unit-7.lab:4001", "", false, false, false},
      {{"rfc2217://192.0.2.7:7217"}, "rfc2217://192.0.2.7:7217", "", false, false, false},
      {{"rfc2217://[::1]:65535"}, "rfc2217://[::1]:65535", "", false, false, false},
      {{"rfc2217://host"}, "", "", false, false, true},
      {{"rfc2217://host:"}, "", "", false, false, true},
      {{"rfc2217://host:0"}, "", "", false, false, true},
      {{"rfc2217://host:65536"}, "", "", false, false, true},
      {{"rfc2217://host:12ab"}, "", "", false, false, true},
      {{"rfc2217://host:-1"}, "", "", false, false, true},
      {{"rfc2217://host:4001/"}, "", "", false, false, true},
      {{"rfc2217://:4001"}, "", "", false, false, true},
      {{"rfc2217://::1:4001"}, "", "", false, false, true},
      {{"rfc2217://[::1]4001"}, "", "", false, false, true},
      {{"rfc2217://[]:4001"}, "", "", false, false, true},
      // A URL's scheme in any case.
      {{"RFC2217://unit-7.lab:4001"}, "RFC2217://unit-7.lab:4001", "", false, false, false},
      {{"Rfc2217://host"}, "", "", false, false, true},
      // The multiplexer makes a new terminal on each open: no unit is on it.
      {{"/dev/ptmx"}, "", "", false, false, true},
      {{"/dev/pts/ptmx"}, "", "", false, false, true},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The brackets make an empty argument visible in a failure message, as [].
    for (const auto& a : c.args) shown += "[" + a + "]";
    CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(!line.error.empty(), c.error) << shown << ": " << line.error;
    if (c.error) continue;
    EXPECT_EQ(line.device, c.device) << shown;
    EXPECT_EQ(line.traceFile, c.trace) << shown;
    EXPECT_EQ(line.help, c.help) << shown;
    EXPECT_EQ(line.version, c.version) << shown;
  }
}

TEST(CommandLineTest, LogNeedsAFile) {
  // An empty file name in a row also means that an error is expected. An empty name is refused in
  // both spellings, as "--log=" and as "--log" followed by an empty argument.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--log", "run.jsonl", "/dev/pts/3"}, "run.jsonl"},
      {{"/dev/pts/3", "--log=run.jsonl", "--trace", "t.log"}, "run.jsonl"},
      {{"--log"}, ""},
      {{"--log="}, ""},
      {{"--log", ""}, ""},
  };
  for (const auto& [args, file] : cases) {
    CommandLine line = parseCommandLine(args);
    // Compared for the refused rows too: there the log file must have stayed empty.
    EXPECT_EQ(line.logFile, file) << args[0];
    EXPECT_EQ(line.error.empty(), !file.empty()) << args[0] << ": " << line.error;
  }
}

// Whether `path` is the device node of the console's other name it stands
// for here: a container's or a bare root's /dev may lack /dev/tty0, and
// there the name is an ordinary name.
bool isConsoleNameHere(const std::string& path) {
  // The word struct is needed, since stat is also the name of the function called below.
  struct stat node {};
  // On Linux /dev/tty0 is the character device 4:0. The call's result and the file type are tested
  // first, because the device numbers mean something only for a device node that was found.
  if (path == "/dev/tty0")
    return ::stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode) && major(node.st_rdev) == 4 &&
           minor(node.st_rdev) == 0;
  // The system console is the character device 5:1. Something else under this name, such as a
  // terminal a container has put there, does not count as the console.
  if (path == "/dev/console")
    return ::stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode) && major(node.st_rdev) == 5 &&
           minor(node.st_rdev) == 1;
  // Any other path is no alias, so the row's own expectation holds for it as written.
  return true;
}

// The other names of a console resolve as sysfs says, read from a tree of
// the test's own; the devices themselves are only looked at, never opened.
TEST(CommandLineTest, AConsolesOtherNameIsTheTerminalBehindIt) {
  namespace fs = std::filesystem;
  fs::path sysfs = fs::path(::testing::TempDir()) / "mkq-sysfs";
  // Writes the file in which sysfs lists the active terminals, ended by a newline as the kernel
  // ends it. The directories come first, since opening a file does not create them. The stream is
  // a temporary, so the file is closed and complete when the statement ends, before anything reads
  // it.
  auto list = [&](const std::string& tty, const std::string& active) {
    fs::create_directories(sysfs / "class/tty" / tty);
    std::ofstream(sysfs / "class/tty" / tty / "active") << active << "\n";
  };
  struct Case {
    std::string consoleActive, frontActive, device, behind;
  };
  // Where the console lists several terminals, the last one counts: "tty0 ttyS3" gives /dev/ttyS3.
  // With "ttyS3 tty0" the last is itself an alias and is followed once more, through the list of
  // tty0, to /dev/tty3. Ordinary terminals, other devices and URLs come back unchanged.
  const Case cases[] = {
      {"ttyS3", "tty2", "/dev/tty0", "/dev/tty2"},
      {"tty0 ttyS3", "tty2", "/dev/console", "/dev/ttyS3"},
      {"ttyS3 tty0", "tty3", "/dev/console", "/dev/tty3"},
      {"ttyS3", "tty2", "/dev/tty5", "/dev/tty5"},
      {"ttyS3", "tty2", "/dev/null", "/dev/null"},
      {"ttyS3", "tty2", "rfc2217://host:4001", "rfc2217://host:4001"},
      {"", "", "/dev/tty0", "/dev/tty0"},  // nothing listed: the name as it is
  };
  for (const Case& c : cases) {
    // Each row starts from an empty tree; the first pass also clears what an earlier run that
    // broke off may have left.
    fs::remove_all(sysfs);
    list("console", c.consoleActive);
    list("tty0", c.frontActive);
    // On a machine where the name is not the console's node, the expected result is the name
    // itself, so the test holds in a container as well.
    const std::string& behind = isConsoleNameHere(c.device) ? c.behind : c.device;
    EXPECT_EQ(terminalBehind(c.device, sysfs.string()), behind) << c.device << " with " << c.consoleActive;
  }
  // With the tree gone, the lookup must fall back to the name as given rather than fail.
  fs::remove_all(sysfs);
  EXPECT_EQ(terminalBehind("/dev/tty0", sysfs.string()), "/dev/tty0");  // no sysfs at all
}

TEST(CommandLineTest, PlanModeTakesAPlanAJUnitFileAndMetaPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Unlike the first table, this one holds the exact text of the error, so a change of wording in
  // the parser must be made here too.
  struct PlanCase {
    std::vector<std::string> args;
    std::string plan, junit;
    Pairs meta;
    std::string error;  // empty: none
  };
  // A pair is split at its first equals sign: "note=a=b" is the key note with the value a=b. An
  // empty value is kept, an empty key is refused. Keys are compared as the log will write them:
  // two different invalid bytes fall together, while the two valid two-byte letters, which differ
  // only in their last byte, stay two keys.
  const PlanCase cases[] = {
      {{"--plan", "a.toml", "/dev/pts/3"}, "a.toml", "", {}, ""},
      {{"--plan=a.toml", "--junit-xml=r.xml", "--meta", "serial=A17", "--meta=operator=J\xC3\xB6rg"},
       "a.toml",
       "r.xml",
       {{"serial", "A17"}, {"operator", "J\xC3\xB6rg"}},
       ""},
      {{"--plan", "a.toml", "--meta", "note=a=b", "--meta", "empty="},
       "a.toml",
       "",
       {{"note", "a=b"}, {"empty", ""}},
       ""},
      {{"--plan"}, "", "", {}, "option --plan needs a file"},
      {{"--plan", "a.toml", "--junit-xml"}, "", "", {}, "option --junit-xml needs a file"},
      {{"--junit-xml", "r.xml"}, "", "", {}, "option --junit-xml needs --plan"},
      {{"--meta", "serial=A17"}, "", "", {}, "option --meta needs --plan"},
      {{"--plan", "a.toml", "--meta"}, "", "", {}, "option --meta needs KEY=VALUE"},
      {{"--plan", "a.toml", "--meta", "serial"}, "", "", {}, "option --meta needs KEY=VALUE, not serial"},
      {{"--plan", "a.toml", "--meta", "=A17"}, "", "", {}, "option --meta needs KEY=VALUE, not =A17"},
      {{"--plan", "a.toml", "--meta", "s=1", "--meta", "s=2"},
       "",
       "",
       {},
       "option --meta gives the key s twice"},
      // The log writes a byte that is no UTF-8 as U+FFFD: these two would be
      // one key there, and one of the values lost.
      {{"--plan", "a.toml", "--meta", "s\xFF=1", "--meta", "s\xFE=2"},
       "",
       "",
       {},
       "option --meta gives the keys s\xFF and s\xFE, which the log writes as one (a byte that is no UTF-8 "
       "as "
       "U+FFFD)"},
      {{"--plan", "a.toml", "--meta", "s\xC3\xA4=1", "--meta", "s\xC3\xA5=2"},
       "a.toml",
       "",
       {{"s\xC3\xA4", "1"}, {"s\xC3\xA5", "2"}},
       ""},
      {{"--plan", "a.toml", "--meta", "version=2.1"},
       "",
       "",
       {},
       "option --meta cannot set version: the program records it itself"},
  };
  for (const PlanCase& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(line.error, c.error) << shown;
    if (!c.error.empty()) continue;
    EXPECT_EQ(line.planFile, c.plan) << shown;
    EXPECT_EQ(line.junitFile, c.junit) << shown;
    // Compares a list of pairs, so the order in which they were given must be kept as well.
    EXPECT_EQ(line.meta, c.meta) << shown;
  }
}

// Several devices are several units, which only a plan drives at once.
TEST(CommandLineTest, SeveralDevicesAreForAPlan) {
  struct DevicesCase {
    std::vector<std::string> args;
    std::vector<std::string> devices;
    std::string error;  // empty: none
  };
  // Builds the longest command line still accepted, with kMostDevices different paths because a
  // repeated one would be refused for that reason instead. `tooMany` is the same line with one
  // device more.
  std::vector<std::string> most = {"--plan", "a.toml"};
  std::vector<std::string> mostDevices;
  for (std::size_t i = 0; i < kMostDevices; ++i) mostDevices.push_back("/dev/pts/" + std::to_string(i));
  most.insert(most.end(), mostDevices.begin(), mostDevices.end());
  std::vector<std::string> tooMany = most;
  tooMany.push_back("/dev/ttyUSB0");
  // The limit stands as the number 64 in the expected text, so changing kMostDevices fails that
  // row until the text follows. Devices may stand before, between and after the options. The key
  // unit is refused only with several devices; with one it is the caller's to set.
  const DevicesCase cases[] = {
      {{"--plan", "a.toml", "/dev/pts/3"}, {"/dev/pts/3"}, ""},
      {{"/dev/pts/3", "--plan", "a.toml", "rfc2217://[::1]:4001", "/dev/pts/4"},
       {"/dev/pts/3", "rfc2217://[::1]:4001", "/dev/pts/4"},
       ""},
      {most, mostDevices, ""},
      {tooMany, {}, "at most 64 devices can be given, not also /dev/ttyUSB0"},
      {{"/dev/pts/3", "/dev/pts/4"}, {}, "only one device can be given, not also /dev/pts/4"},
      {{"--plan", "a.toml", "/dev/pts/3", "/dev/pts/3"}, {}, "the device /dev/pts/3 is given twice"},
      // The JUnit file names each unit by its unit property.
      {{"--plan", "a.toml", "--meta", "unit=7", "/dev/pts/3", "/dev/pts/4"},
       {},
       "option --meta cannot set unit with several devices: the program records it itself"},
      {{"--plan", "a.toml", "--meta", "unit=7", "/dev/pts/3"}, {"/dev/pts/3"}, ""},
  };
  for (const DevicesCase& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(line.error, c.error) << shown;
    if (!c.error.empty()) continue;
    EXPECT_EQ(line.devices, c.devices) << shown;
    // The single field holds the first device of the list. Each accepted row names at least one,
    // so front() has something to return.
    EXPECT_EQ(line.device, c.devices.front()) << shown;
  }
}

// A unit's own keys, the JUnit file's family and the marginal gate: each
// for a plan alone, each value checked where the command line is read.
TEST(CommandLineTest, UnitsGetKeysOfTheirOwnAndTheJUnitFileItsFamily) {
  // A complete and valid command line with two devices. What a row adds to it is then the only
  // thing that can be refused.
  const std::vector<std::string> plan = {"--plan", "a.toml",     "--junit-xml",
                                         "j.xml",  "/dev/pts/3", "/dev/pts/4"};
  // Takes the extra arguments by value and puts the base in front of them, so `plan` itself stays
  // unchanged for the next row.
  auto with = [&plan](std::vector<std::string> more) {
    more.insert(more.begin(), plan.begin(), plan.end());
    return more;
  };
  // The unit's number ends at the first colon and the key at the first equals sign after it, so
  // "1:serial=A:17=x" gives unit 1 the serial A:17=x.
  CommandLine line =
      parseCommandLine(with({"--unit", "2:serial=SN-2", "--unit=1:serial=A:17=x", "--unit",
                             "2:operator=J\xC3\xB6rg", "--junit-family", "xunit1", "--marginal-fails"}));
  ASSERT_EQ(line.error, "");
  // The pairs are indexed below, so a wrong count must end the test here.
  ASSERT_EQ(line.unitPairs.size(), 3u);
  // The pairs keep the order of the command line and are not sorted by unit: the first one given
  // is for unit 2. Units are counted from 1.
  EXPECT_EQ(line.unitPairs[0].unit, 2u);
  EXPECT_EQ(line.unitPairs[0].key, "serial");
  EXPECT_EQ(line.unitPairs[1].value, "A:17=x") << "the value after the first =, whole";
  EXPECT_EQ(line.junitFamily, JUnitFamily::xunit1);
  EXPECT_TRUE(line.marginalFails);
  // The same command line without the option shows the default family.
  EXPECT_EQ(parseCommandLine(plan).junitFamily, JUnitFamily::xunit2);

  struct Refused {
    std::vector<std::string> args;
    std::string error;
  };
  // Both ends of the unit number are tried, 0 and 3 with two devices given. The last three rows do
  // without `with`, because its base would supply the very option whose absence they test.
  const Refused refused[] = {
      {with({"--unit", "serial=A"}),
       "option --unit needs N:KEY=VALUE (N the unit's place among the devices), "
       "not serial=A"},
      {with({"--unit", "x:serial=A"}),
       "option --unit needs N:KEY=VALUE (N the unit's place among the devices), "
       "not x:serial=A"},
      {with({"--unit", "0:serial=A"}), "option --unit 0:serial=A: there is no unit 0"},
      {with({"--unit", "3:serial=A"}), "option --unit 3:serial=... names unit 3, but 2 devices are given"},
      {with({"--unit", "1:serial="}), "option --unit 1:serial= gives serial no value"},
      {with({"--unit", "1:bay 4=A"}),
       "option --unit 1:bay 4=A: a unit's key is 1 to 64 letters, digits, '_', '-' or '.', not \"bay 4\""},
      {with({"--unit", "1:device=A"}),
       "option --unit 1:device=A: the key device is one the program records itself"},
      {with({"--unit", "1:serial=A", "--unit", "1:serial=B"}),
       "option --unit gives unit 1 the key serial twice"},
      {with({"--junit-family", "xunit3"}), "option --junit-family takes xunit2 or xunit1, not xunit3"},
      {with({"--meta", "run=7"}), "option --meta cannot set run: the program records it itself"},
      {with({"--meta", "bench=7"}),
       "option --meta cannot set bench with several devices: the program records it itself"},
      {{"--unit", "1:serial=A"}, "option --unit needs --plan"},
      {{"--marginal-fails"}, "option --marginal-fails needs --plan"},
      {{"--plan", "a.toml", "--junit-family", "xunit1"}, "option --junit-family needs --junit-xml"},
  };
  for (const Refused& c : refused) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(parseCommandLine(c.args).error, c.error) << shown;
  }
}

// The live page: where it is served, how long after the run and to how
// many; each only with a plan, the last two only with the page.
TEST(CommandLineTest, ThePageIsServedWhereServeSaysForAsLongAndAsManyAsAsked) {
  struct ServeCase {
    std::vector<std::string> args;
    std::string address;
    int port, linger;
    std::size_t viewers;
    std::string error;  // empty: none
  };
  // The part of the message shared by the two rows with a value that cannot be read. A missing
  // value gets a shorter message of its own.
  const std::string words = "[ADDRESS:]PORT (such as 8080, 0 for any free port, 0.0.0.0:8080 or [::1]:8080)";
  const ServeCase cases[] = {
      {{"--plan", "a.toml", "--serve", "8080"}, "127.0.0.1", 8080, 0, kDefaultViewers, ""},
      {{"--plan", "a.toml", "--serve=0", "--serve-linger", "600", "--serve-viewers=3"},
       "127.0.0.1",
       0,
       600,
       3,
       ""},
      {{"--plan", "a.toml", "--serve", "[::1]:80", "--serve-linger=0"}, "::1", 80, 0, kDefaultViewers, ""},
      {{"--plan", "a.toml", "--serve", "0.0.0.0:9000", "--serve-viewers", "256", "--serve-linger", "86400"},
       "0.0.0.0",
       9000,
       86400,
       256,
       ""},
      {{"--serve", "8080"}, "", 0, 0, 0, "option --serve needs --plan"},
      {{"--plan", "a.toml", "--serve"}, "", 0, 0, 0, "option --serve needs [ADDRESS:]PORT"},
      {{"--plan", "a.toml", "--serve", "bench-pc:8080"},
       "",
       0,
       0,
       0,
       "option --serve needs " + words + ", not bench-pc:8080"},
      {{"--plan", "a.toml", "--serve", "65536"},
       "",
       0,
       0,
       0,
       "option --serve needs " + words + ", not 65536"},
      {{"--plan", "a.toml", "--serve-linger", "5"}, "", 0, 0, 0, "option --serve-linger needs --serve"},
      {{"--plan", "a.toml", "--serve-viewers", "5"}, "", 0, 0, 0, "option --serve-viewers needs --serve"},
      {{"--plan", "a.toml", "--serve", "0", "--serve-linger", "86401"},
       "",
       0,
       0,
       0,
       "option --serve-linger needs seconds from 0 to 86400, not 86401"},
      {{"--plan", "a.toml", "--serve", "0", "--serve-linger", "-1"},
       "",
       0,
       0,
       0,
       "option --serve-linger needs seconds from 0 to 86400, not -1"},
      {{"--plan", "a.toml", "--serve", "0", "--serve-viewers", "0"},
       "",
       0,
       0,
       0,
       "option --serve-viewers needs a number from 1 to 256, not 0"},
      {{"--plan", "a.toml", "--serve", "0", "--serve-viewers", "2x"},
       "",
       0,
       0,
       0,
       "option --serve-viewers needs a number from 1 to 256, not 2x"},
  };
  for (const ServeCase& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(line.error, c.error) << shown;
    if (!c.error.empty()) continue;
    // The port cannot tell whether a page is wanted, since 0 is a port one may ask for; this flag
    // does.
    EXPECT_TRUE(line.serve) << shown;
    EXPECT_EQ(line.serveAddress, c.address) << shown;
    EXPECT_EQ(line.servePort, c.port) << shown;
    EXPECT_EQ(line.serveLingerSeconds, c.linger) << shown;
    // Rows that do not give the number of viewers expect kDefaultViewers, so the default can
    // change without touching the table.
    EXPECT_EQ(line.serveViewers, c.viewers) << shown;
  }
  // A plan alone must not open a page.
  EXPECT_FALSE(parseCommandLine({"--plan", "a.toml"}).serve);
}

}  // namespace
}  // namespace mkq
