// decade-sim's network side as a device server: pySerial's RFC 2217 client
// (a peer nobody here wrote) and a bare Telnet client that says exactly what
// the test wants against `decade-sim --rfc2217`, and the program against a
// unit whose DSR comes late. Every sim listens on 127.0.0.1 and ends with
// its test.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/sim_clients.h"

namespace e2e {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kQuery = "\00400pr\005\r";
const std::string kSetpoint = "\00400pw\002000123\003\r";
const std::string kReply = "\00200000000 Z\003";

// The sim serving the unit with its trace, after the URL's line, on the same
// output.
struct ServedSim {
  explicit ServedSim(const std::vector<std::string>& options) : run(shellArgs(options), "/bin/sh") {
    EXPECT_TRUE(run.waitForOutput("\n")) << run.output();
    const std::string out = run.output();
    url = out.substr(0, out.find('\n'));
    port = std::stoi(url.substr(url.rfind(':') + 1));
  }
  static std::vector<std::string> shellArgs(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>&1", MKQ_SIM, "--rfc2217", "0", "--trace"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
  ProgramRun run;
  std::string url;
  int port = 0;
};

// pySerial's client is Debian's, for Debian's interpreter.
bool pyserialInstalled() {
  ProgramRun probe({"-c", "import serial.rfc2217"}, MKQ_DEBIAN_PYTHON);
  return probe.wait() == 0;
}

// The tests with pySerial as the peer; where it is missing they say so and
// are skipped.
class DecadeSimPyserialTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!pyserialInstalled())
      GTEST_SKIP() << "python3-serial is not installed for " MKQ_DEBIAN_PYTHON
                      " (tools/install-packages installs it)";
  }
};

// One run of the pySerial peer; its output, every line it printed.
std::string pyserial(const std::string& action, const std::string& url,
                     const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {MKQ_PYSERIAL_PEER, action, url};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramRun peer(argv, MKQ_DEBIAN_PYTHON);
  EXPECT_EQ(peer.wait(60000), 0) << action << ": " << peer.output();
  return peer.output();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A DSR state the peer saw, and how long after its start it may come at
// the earliest (0 for the state at the open).
struct DsrSeen {
  std::string state;
  int notBeforeMs;
};

struct DsrCase {
  const char* what;
  std::vector<std::string> simOptions;
  double watchSeconds;
  std::vector<DsrSeen> seen;
};

TEST_F(DecadeSimPyserialTest, DsrIsReadWithoutAMaskAndEachChangeIsHeardOnTime) {
  const DsrCase cases[] = {
      {"on from the start", {}, 0.5, {{"on", 0}}},
      {"off for a while",
       {"--dsr-drop-at", "1000", "--dsr-drop-for", "600"},
       3,
       {{"on", 0}, {"off", 1000}, {"on", 1600}}},
      // The peer sends nothing while it watches: the notice comes by itself.
      {"on late, to a silent client", {"--dsr-on-after", "1500"}, 3.5, {{"off", 0}, {"on", 1500}}},
  };
  for (const DsrCase& c : cases) {
    ServedSim sim(c.simOptions);
    const std::vector<std::string> lines =
        linesOf(pyserial("dsr", sim.url, {std::to_string(c.watchSeconds)}));
    ASSERT_EQ(lines.size(), c.seen.size()) << c.what << ": " << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "at open: " + c.seen[0].state) << c.what;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string head = c.seen[i].state + " after ";
      ASSERT_TRUE(lines[i].starts_with(head)) << c.what << ": " << lines[i];
      EXPECT_GE(std::stoi(lines[i].substr(head.size())), c.seen[i].notBeforeMs) << c.what << ": " << lines[i];
    }
  }
}

TEST_F(DecadeSimPyserialTest, AsksAreAnsweredWithTheValuesInForce) {
  ServedSim sim({});
  // The peer sets 19200 7E2, hardware flow control, DTR off, RTS on and a
  // break, then asks for each.
  EXPECT_EQ(pyserial("ask", sim.url),
            "speed 19200\n"
            "data size 7\n"
            "parity 3\n"
            "stop size 2\n"
            "flow control 3\n"
            "break 5\n"
            "DTR 9\n"
            "RTS 11\n");
}

TEST_F(DecadeSimPyserialTest, UnderAnyLineBut9600And8N1TheUnitHearsNothing) {
  struct Case {
    std::string setting;  // as the peer takes it
    std::string trace;    // what the sim says of the query it dropped
  };
  const Case cases[] = {
      {"19200,8,N,1", "at 19200 8N1"}, {"9600,7,N,1", "at 9600 7N1"}, {"9600,8,E,1", "at 9600 8E1"},
      {"9600,8,N,2", "at 9600 8N2"},   {"break", "during a break"},
  };
  const std::string reply = "b'\\x0200000000 Z\\x03'";
  std::vector<std::string> settings = {"9600,8,N,1"};
  std::string expected = "9600,8,N,1: " + reply + "\n9600,8,N,1 then 9600,8,N,1: " + reply + "\n";
  for (const Case& c : cases) {
    settings.push_back(c.setting);
    expected += c.setting + ": nothing\n" + c.setting + " then 9600,8,N,1: " + reply + "\n";
  }
  ServedSim sim({});
  EXPECT_EQ(pyserial("query", sim.url, settings), expected);
  const std::string trace = sim.run.output();
  for (const Case& c : cases) {
    EXPECT_NE(trace.find("heard 7 bytes " + c.trace + ": nothing the unit can read, no answer"),
              std::string::npos)
        << c.setting << "\n"
        << trace;
  }
}

const std::string kWillBinary = "\xFF\xFB\x00"s, kDoBinary = "\xFF\xFD\x00"s;
const std::string kWontBinary = "\xFF\xFC\x00"s, kDontBinary = "\xFF\xFE\x00"s;

std::string comPort(const std::string& commandAndValue) {
  return "\xFF\xFA\x2C" + commandAndValue + "\xFF\xF0";
}

struct CrCase {
  const char* what;
  bool binary;  // the client agrees to BINARY both ways; otherwise it refuses both
  std::vector<std::string> simOptions;
  std::string sent;
  std::string answers;
};

TEST(DecadeSimRfc2217Test, BinaryIsAskedBothWaysAndWithoutItCrNulIsACr) {
  const CrCase cases[] = {
      {"without BINARY a CR NUL is a CR", false, {}, kQuery + "\0"s + kSetpoint + "\0"s, kReply + "\x06"},
      {"without BINARY a CR LF stays CR LF", false, {}, kQuery + "\n" + kQuery, kReply + "\x15"},
      {"with BINARY a NUL after a CR is data", true, {}, kQuery + "\0"s + kQuery, kReply + "\x15"},
      {"without BINARY the unit's CR goes out as CR NUL",
       false,
       {"--extra-byte", "0D"},
       kSetpoint,
       "\x06\r\0"s},
      {"with BINARY the unit's CR goes out alone", true, {"--extra-byte", "0D"}, kSetpoint, "\x06\r"},
  };
  for (const CrCase& c : cases) {
    ServedSim sim(c.simOptions);
    TelnetClient client(sim.port);
    EXPECT_TRUE(client.waitFor([&] { return client.heard(kWillBinary) && client.heard(kDoBinary); }))
        << c.what << ": the server asks for BINARY both ways";
    client.send(c.binary ? kDoBinary + kWillBinary : kDontBinary + kWontBinary);
    client.send(c.sent);
    client.waitFor([&] { return client.data().size() >= c.answers.size(); });
    client.settle(100);
    EXPECT_EQ(hex(client.data()), hex(c.answers)) << c.what;
  }
}

TEST(DecadeSimRfc2217Test, ModemStateFromTheAgreementOnPolledAndNotifiedThroughTheMask) {
  ServedSim sim({"--dsr-drop-at", "800", "--dsr-drop-for", "400"});
  const auto start = Clock::now();
  TelnetClient client(sim.port);
  client.send("\xFF\xFB\x2C");       // WILL COM-PORT-OPTION
  client.send(comPort("\x07"));      // the client's NOTIFY-MODEMSTATE: a poll
  client.send(comPort("\x0B\x22"));  // SET-MODEMSTATE-MASK: DSR and its change
  client.send(comPort("\x00"s));     // SIGNATURE, empty: asks for the server's
  const std::vector<std::string> expected = {
      comPort("\x6B\xB0"),        // at the agreement, mask 255: carrier detect, DSR, CTS
      comPort("\x6B\xB0"),        // the poll's answer
      comPort("\x6F\x22"),        // the mask as set
      comPort("\x6B\x20"),        // what the mask lets through now
      comPort("\144decade-sim"),  // SIGNATURE's answer: the server's name
      comPort("\x6B\x02"),        // DSR off, with its change bit
      comPort("\x6B\x22"),        // DSR on again
  };
  EXPECT_TRUE(client.waitFor([&] { return client.subnegotiations().size() >= expected.size(); }));
  client.settle(100);
  EXPECT_TRUE(client.heard("\xFF\xFD\x2C")) << "DO COM-PORT-OPTION";
  const std::vector<TelnetClient::Command> subs = client.subnegotiations();
  std::vector<std::string> got;
  for (const auto& sub : subs) got.push_back(hex(sub.bytes));
  std::vector<std::string> want;
  for (const auto& sub : expected) want.push_back(hex(sub));
  ASSERT_EQ(got, want);
  EXPECT_GE(subs[5].at - start, milliseconds(800));
  EXPECT_GE(subs[6].at - start, milliseconds(1200));
}

TEST(DecadeSimRfc2217Test, AnswersWaitWhileTheClientSuspendsTheData) {
  ServedSim sim({});
  TelnetClient client(sim.port);
  client.send(comPort("\x08") + kQuery);  // FLOWCONTROL-SUSPEND, then a query
  client.settle(300);
  EXPECT_EQ(hex(client.data()), "") << "no data while suspended";
  client.send(comPort("\x09"));  // FLOWCONTROL-RESUME
  client.waitFor([&] { return client.data().size() >= kReply.size(); });
  EXPECT_EQ(hex(client.data()), hex(kReply));
}

// Requests that would be answered without end, a request refused over and
// over and one switched on and off: each side of an option gets two
// answers at most, and the unit still answers after them.
TEST(DecadeSimRfc2217Test, AStormOfOptionRequestsGetsAtMostTwoAnswersAnOption) {
  ServedSim sim({});
  TelnetClient client(sim.port);
  std::string storm;
  for (int i = 0; i < 2000; ++i)
    storm +=
        "\xFF\xFB\x63"    // WILL 99
        "\xFF\xFD\x63"    // DO 99
        "\xFF\xFD\x03"    // DO SUPPRESS-GO-AHEAD
        "\xFF\xFE\x03"s;  // DONT SUPPRESS-GO-AHEAD
  client.send(storm + kQuery);
  EXPECT_TRUE(client.waitFor([&] { return client.data().size() >= kReply.size(); }));
  client.settle(200);
  EXPECT_EQ(hex(client.data()), hex(kReply));
  const struct {
    const char* what;
    std::size_t answers;
  } seen[] = {
      {"DONT 99", client.count("\xFF\xFE\x63")},
      {"WONT 99", client.count("\xFF\xFC\x63")},
      {"WILL and WONT SUPPRESS-GO-AHEAD", client.count("\xFF\xFB\x03") + client.count("\xFF\xFC\x03")},
  };
  for (const auto& answer : seen) {
    EXPECT_GE(answer.answers, 1u) << answer.what;
    EXPECT_LE(answer.answers, 2u) << answer.what;
  }
}

// The resident memory of a process, in kB.
long residentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// A client that asks and asks and never reads: once the answers waiting
// for it reach a bound the server reads no more of it, so its sends stall
// and the server's memory stays small. Once it reads, every question is
// answered and the unit is heard again.
TEST(DecadeSimRfc2217Test, AClientThatNeverReadsIsNoLongerReadOnceItsAnswersPileUp) {
  ServedSim sim({"--rate", "0"});
  TelnetClient client(sim.port);
  const std::string ask = comPort("\x01\x00\x00\x00\x00"s);  // SET-BAUDRATE, asking
  std::string asks;
  for (int i = 0; i < 6400; ++i) asks += ask;
  constexpr std::size_t kMost = std::size_t{64} << 20;
  const std::size_t sent = client.sendUntilStalled(asks, kMost, 1000);
  EXPECT_LT(sent, kMost) << "the server read on";
  EXPECT_LT(residentKb(sim.run.pid()), 32 * 1024);

  // The question cut off in the middle, ended, then a query: sent while
  // the answers are read, since the server reads on only then.
  const std::string rest = (sent % ask.size() == 0 ? "" : ask.substr(sent % ask.size())) + kQuery;
  const std::size_t questions = (sent + ask.size() - 1) / ask.size();
  const std::string answer = comPort("\x65\x00\x00\x25\x80"s);  // 9600
  const std::size_t expected =
      kWillBinary.size() + kDoBinary.size() + questions * answer.size() + kReply.size();
  EXPECT_EQ(client.sendWhileDraining(rest, 1000), expected)
      << "every question answered, " << questions << " of them, and the query";
}

TEST(DecadeSimRfc2217Test, TheProgramOpensAUnitWhoseDsrComesOnLate) {
  // The program sends nothing while it waits for DSR on opening.
  ProgramRun run({"--rfc2217", "0", "--dsr-on-after", "2000", "--run", MKQ_PROGRAM}, MKQ_SIM);
  run.type("7\r ");
  run.closeInput();
  EXPECT_EQ(run.wait(30000), 0);
  EXPECT_NE(run.output().find(kAcknowledged), std::string::npos) << hex(run.output());
}

}  // namespace
}  // namespace e2e
