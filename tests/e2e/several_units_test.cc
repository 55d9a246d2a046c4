// decade-sim serving several units from one process: each on its own device,
// answering as its own options say, with its own client, its devices printed
// and handed to a command in unit order, and the usage errors of --unit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/patience.h"
#include "support/sim_clients.h"

namespace e2e {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

const std::string kQuery = "\00400pr\005\r";
const std::string kSetpoint100 = "\00400pw\002000100\003\r";

std::string replyWith(const std::string& reading, char status) {
  return "\00200" + reading + " " + status + "\003";
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// decade-sim serving, its stderr after its stdout on one output: the first
// `units` lines are the units' places, unit 1 first; the trace follows.
struct ServingUnits {
  ServingUnits(std::size_t units, const std::vector<std::string>& options)
      : run(shellArgs(options), "/bin/sh") {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(mkq::testing::kPatienceMs);
    while (linesOf(run.output()).size() < units && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    places = linesOf(run.output());
    places.resize(std::min(places.size(), units));
  }
  static std::vector<std::string> shellArgs(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>&1", MKQ_SIM};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
  // What came after the places: the trace lines.
  std::vector<std::string> trace() {
    std::vector<std::string> lines = linesOf(run.output());
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(places.size()));
    return lines;
  }
  ProgramRun run;
  std::vector<std::string> places;
};

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// How a unit was set up, and what it answers a setpoint of 100 and then a
// query with.
struct UnitCase {
  const char* what;
  std::string ack;    // empty: no answer at all
  std::string reply;  // empty: no answer at all
};

TEST(SeveralUnitsTest, EachUnitAnswersOnItsOwnTerminalAsItsOwnOptionsSay) {
  // Both spellings of a unit's option with a value; --motor-ms and --trace
  // are for every unit. One step a millisecond: every motor has settled long
  // before the queries.
  ServingUnits sim(4, {"--units", "4", "--motor-ms", "1", "--unit", "2:--offset", "3", "--unit", "3:--silent",
                       "--unit", "4:--status=B", "--trace"});
  const UnitCase units[] = {
      {"unit 1: as for every unit", "\x06", replyWith("000100", 'Z')},
      {"unit 2: --offset 3", "\x06", replyWith("000103", 'Z')},
      {"unit 3: --silent", "", ""},
      {"unit 4: --status=B", "\x06", replyWith("000100", 'B')},
  };
  ASSERT_EQ(sim.places.size(), 4u) << sim.run.output();
  EXPECT_EQ(std::set<std::string>(sim.places.begin(), sim.places.end()).size(), 4u) << "four devices";
  std::vector<std::unique_ptr<PtyClient>> clients;
  for (const std::string& place : sim.places) {
    ASSERT_TRUE(place.starts_with("/dev/pts/")) << place;
    clients.push_back(std::make_unique<PtyClient>(place));
  }
  // Every unit is given its setpoint before any is asked for its reading.
  for (std::size_t i = 0; i < 4; ++i) {
    clients[i]->send(kSetpoint100);
    EXPECT_EQ(hex(clients[i]->receive(1, units[i].ack.empty() ? 500ms : 5s)), hex(units[i].ack))
        << units[i].what;
  }
  std::this_thread::sleep_for(300ms);
  for (std::size_t i = 0; i < 4; ++i) {
    clients[i]->send(kQuery);
    EXPECT_EQ(hex(clients[i]->receiveReply(units[i].reply.empty() ? 500ms : 5s)), hex(units[i].reply))
        << units[i].what;
  }

  const std::vector<std::string> trace = sim.trace();
  const std::set<std::string> lines(trace.begin(), trace.end());
  for (const std::string& line : trace)
    EXPECT_TRUE(line.starts_with("decade-sim: unit ")) << "each trace line names its unit: " << line;
  EXPECT_TRUE(lines.contains("decade-sim: unit 1: answer <STX>00000100 Z<ETX>")) << sim.run.output();
  EXPECT_TRUE(lines.contains("decade-sim: unit 2: answer <STX>00000103 Z<ETX>")) << sim.run.output();
  EXPECT_TRUE(lines.contains("decade-sim: unit 3: answer none (silent)")) << sim.run.output();
  EXPECT_TRUE(lines.contains("decade-sim: unit 4: answer <STX>00000100 B<ETX>")) << sim.run.output();
}

TEST(SeveralUnitsTest, TheCommandGetsTheUnitsInUnitOrderAsItsLastArguments) {
  // The command asks each unit it is given for its status letter, in the
  // order of its arguments, after arguments of its own.
  const std::string script =
      "shift 2; echo $#; for device; do exec 3<>\"$device\"; printf '\\004''00pr\\005\\r' >&3; "
      "head -c 12 <&3 | cut -c 11; exec 3<&-; done; exit 5";
  ProgramRun run({"--units", "3", "--unit", "2:--status", "B", "--unit", "3:--status=C", "--run", "sh", "-c",
                  script, "sh", "own", "arguments"},
                 MKQ_SIM);
  EXPECT_EQ(run.wait(), 5) << "the command's exit status";
  EXPECT_EQ(run.output(), "3\nZ\nB\nC\n") << "three devices, unit 1 first, and nothing of the sim";
}

TEST(SeveralUnitsTest, EachNetworkPortIsAUnitWithItsOwnClient) {
  ServingUnits sim(3, {"--rfc2217", "0", "--units", "3", "--unit", "3:--no-dsr", "--unit", "2:--status=B"});
  ASSERT_EQ(sim.places.size(), 3u) << sim.run.output();
  std::set<int> ports;
  for (const std::string& url : sim.places) {
    ASSERT_TRUE(url.starts_with("rfc2217://127.0.0.1:")) << url;
    ports.insert(portOf(url));
  }
  EXPECT_EQ(ports.size(), 3u) << "three ports";

  const std::string reply[] = {replyWith("000000", 'Z'), replyWith("000000", 'B'), replyWith("000000", 'Z')};
  // The modem state at the agreement: carrier detect, CTS, and DSR but on
  // the unit that never has it.
  const std::string modemState[] = {"\xFF\xFA\x2C\x6B\xB0\xFF\xF0", "\xFF\xFA\x2C\x6B\xB0\xFF\xF0",
                                    "\xFF\xFA\x2C\x6B\x90\xFF\xF0"};
  std::vector<std::unique_ptr<TelnetClient>> clients;
  for (std::size_t i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TelnetClient>(portOf(sim.places[i])));
    TelnetClient& client = *clients.back();
    client.send("\xFF\xFB\x2C");  // WILL COM-PORT-OPTION
    EXPECT_TRUE(client.waitFor([&] { return !client.subnegotiations().empty(); })) << "unit " << i + 1;
    ASSERT_FALSE(client.subnegotiations().empty()) << "unit " << i + 1;
    EXPECT_EQ(hex(client.subnegotiations().front().bytes), hex(modemState[i])) << "unit " << i + 1;
    client.send(kQuery);
    EXPECT_TRUE(client.waitFor([&] { return client.data().size() >= reply[i].size(); })) << "unit " << i + 1;
    EXPECT_EQ(hex(client.data()), hex(reply[i])) << "unit " << i + 1;
  }

  // A second client on unit 2 is turned away...
  TelnetClient second(portOf(sim.places[1]));
  const std::string inUse = "Port already in use\r\n";
  EXPECT_TRUE(second.waitFor([&] { return second.data().size() >= inUse.size(); }));
  EXPECT_EQ(second.data(), inUse);

  // ...while every unit, unit 2 too, goes on serving its own client.
  for (std::size_t i = 0; i < 3; ++i) {
    TelnetClient& client = *clients[i];
    client.send(kQuery);
    EXPECT_TRUE(client.waitFor([&] { return client.data().size() >= 2 * reply[i].size(); }))
        << "unit " << i + 1;
    EXPECT_EQ(hex(client.data()), hex(reply[i] + reply[i])) << "unit " << i + 1;
  }
}

struct UsageCase {
  const char* what;
  std::string args;
  std::string error;  // the whole of the output, standard error after standard output
};

TEST(SeveralUnitsTest, AUnitThatIsNotThereOrABadOptionOfOneIsAUsageError) {
  const UsageCase cases[] = {
      {"a unit past the last", "--units 4 --unit 9:--status=B",
       "decade-sim: --unit 9:--status=B: no unit 9 (there are 4 units)\n"},
      {"a bad value of a unit's option", "--units 4 --unit 2:--offset x",
       "decade-sim: unit 2: bad --offset: x\n"},
      {"an option no unit has", "--units 4 --unit 2:--frobnicate",
       "decade-sim: unknown option --frobnicate in --unit 2:--frobnicate\n"},
      {"an option for every unit alone", "--units 4 --unit 2:--rfc2217=0",
       "decade-sim: option --rfc2217 is not for one unit alone: --unit 2:--rfc2217=0\n"},
  };
  for (const UsageCase& c : cases) {
    const ShellRun run = shell(std::string(MKQ_SIM) + " " + c.args + " 2>&1 </dev/null");
    EXPECT_EQ(run.status, 2) << c.what;
    EXPECT_EQ(run.output, c.error + "Try 'decade-sim --help'.\n") << c.what << ": nothing on standard output";
  }
}

}  // namespace
}  // namespace e2e
