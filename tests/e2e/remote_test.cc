// The program on a unit behind a device server: the simulated unit served
// over the network, and servers that misbehave on purpose. Every server is
// on 127.0.0.1 and ends with its test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "support/fake_device_server.h"
#include "support/harness.h"
#include "support/sanitizers.h"

namespace e2e {
namespace {

using namespace std::string_literals;
using mkq::testing::dsrOnNotice;
using mkq::testing::FakeDeviceServer;

const std::regex kReportLine("\r\n[^\r\n]+ in Modul 807QMK   an Adresse [0-9A-F]{4}:[0-9A-F]{4}\r\n$");
constexpr std::string_view kDeviceFault = "Laufzeitfehler am Ger\x84t";
constexpr std::string_view kIoFault = "Ger\x84te-E/A-Fehler";
constexpr std::string_view kInUse =
    "Datei bereits ge\x94"
    "ffnet";

bool endsWithReport(const std::string& out, std::string_view text) {
  return std::regex_search(out, kReportLine) && out.find(text) != std::string::npos;
}

TEST(RemoteUnitTest, TheDialogueRunsOverTheNetworkAgainstTheSimulatedUnit) {
  ProgramRun run({"--rfc2217", "0", "--run", MKQ_PROGRAM}, MKQ_SIM);
  run.type("123\r ");  // the space ends the run after the cycle
  run.closeInput();
  EXPECT_EQ(run.wait(), 0);
  std::string out = run.output();
  EXPECT_NE(out.find(kAcknowledged), std::string::npos) << hex(out);
  EXPECT_NE(out.find("Dekadenstand = : 000"), std::string::npos) << hex(out);
}

struct SimCase {
  const char* what;
  std::vector<std::string> simOptions;
  std::string_view report;
};

TEST(RemoteUnitTest, TheChannelsRulesHoldOverTheNetwork) {
  const SimCase cases[] = {
      {"DSR never on: the open gives up after 10 s", {"--no-dsr"}, kDeviceFault},
      {"DSR off from the pause on: the query waits 1 s, then gives up",
       {"--dsr-drop-at", "500"},
       kDeviceFault},
      {"a framing fault notified with the reply", {"--line-fault"}, kIoFault},
  };
  for (const SimCase& c : cases) {
    std::vector<std::string> args = {"--rfc2217", "0"};
    args.insert(args.end(), c.simOptions.begin(), c.simOptions.end());
    args.insert(args.end(), {"--run", MKQ_PROGRAM});
    ProgramRun run(args, MKQ_SIM);
    run.type("7\r\r");
    run.closeInput();
    EXPECT_EQ(run.wait(30000), 0) << c.what;
    EXPECT_TRUE(endsWithReport(run.output(), c.report)) << c.what << ": " << hex(run.output());
  }
}

TEST(RemoteUnitTest, AUnitThatAnotherClientHoldsIsAlreadyOpen) {
  ProgramRun sim({"--rfc2217", "0"}, MKQ_SIM);
  ASSERT_TRUE(sim.waitForOutput("\n"));
  std::string url = sim.output().substr(0, sim.output().find('\n'));
  int port = std::stoi(url.substr(url.rfind(':') + 1));

  // The first client: a bare connection that holds the unit.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  usleep(100000);  // the sim has taken it in before the second comes

  ProgramRun run({url});
  run.closeInput();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(endsWithReport(run.output(), kInUse)) << hex(run.output());
  ::close(holder);
}

TEST(RemoteUnitTest, ASignalDropsTheModemLinesOverTheNetworkToo) {
  FakeDeviceServer server;
  ProgramRun run({server.url()});
  ASSERT_TRUE(server.accept());
  server.send(dsrOnNotice());
  ASSERT_TRUE(run.waitForOutput(kPrompt));
  kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait(), 128 + SIGTERM);
  // SET-CONTROL DTR off, then RTS off, before the connection ends.
  const std::string dropped = "\xFF\xFA\x2C\x05\x09\xFF\xF0\xFF\xFA\x2C\x05\x0C\xFF\xF0";
  EXPECT_NE(server.receivedUntilClosed().find(dropped), std::string::npos);
}

// A server that answers the dialogue's first frame with `scenario`, run on a
// thread of its own while the program runs.
struct HostileCase {
  const char* what;
  std::function<void(FakeDeviceServer&)> scenario;
  std::vector<std::string_view> reports;  // one of these ends the run
};

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

TEST(RemoteUnitTest, AHostileServerEndsEachRunAsTheRulesSay) {
  const std::string kReply = "\00200000123 Z\003";
  const HostileCase cases[] = {
      {"commands and notices in a flood, the data between them",
       [&](FakeDeviceServer& s) {
         std::string storm;
         for (int i = 0; i < 20000; ++i) storm += "\xFF\xF1" + dsrOnNotice() + "\xFF\xFB\x01";
         s.send(storm + "\x06" + storm);
         s.receivedOnce("\x05\r");
         s.send(storm + kReply + storm);
       },
       {}},
      {"a sub-negotiation without end",
       [](FakeDeviceServer& s) { s.send("\xFF\xFA\x2C\x6B" + std::string(64 * 1024, '\x20')); },
       {kIoFault}},
      {"10 MB of data without ETX",
       [](FakeDeviceServer& s) {
         s.send("\x06");
         s.receivedOnce("\x05\r");
         const std::string block(64 * 1024, 'U');
         for (int i = 0; i < 160 && s.send(block); ++i) {
         }
       },
       {"\232berlauf des Kommunikationspuffers", "Platz f\x81r Zeichenkette nicht ausreichend"}},
      {"the end in the middle of an IAC pair",
       [](FakeDeviceServer& s) {
         s.send("\xFF");
         s.hangUp();
       },
       {kIoFault}},
  };
  for (const HostileCase& c : cases) {
    FakeDeviceServer server;
    std::thread play([&] {
      if (!server.accept()) return;
      server.send(dsrOnNotice());
      server.receivedOnce("\x03\r");  // the setpoint frame
      c.scenario(server);
    });
    ProgramRun run({server.url()});
    run.type("123\r ");
    run.closeInput();
    std::atomic<bool> done{false};
    long peakKb = 0;
    std::thread watch([&] {
      while (!done) {
        peakKb = std::max(peakKb, residentKb(run.pid()));
        usleep(20000);
      }
    });
    int status = run.wait(60000);
    done = true;
    watch.join();
    play.join();
    EXPECT_EQ(status, 0) << c.what;
    std::string out = run.output();
    if (c.reports.empty()) {
      EXPECT_NE(out.find("Dekadenstand = : 000123"), std::string::npos) << c.what << ": " << hex(out);
    } else {
      bool reported = false;
      for (std::string_view text : c.reports) reported = reported || endsWithReport(out, text);
      EXPECT_TRUE(reported) << c.what << ": " << hex(out.substr(out.size() > 200 ? out.size() - 200 : 0));
    }
    // The program ended the connection or it was ended; the server sees an end.
    server.receivedUntilClosed(2000);
    // A broad bound: nothing grew with the flood. AddressSanitizer keeps
    // freed memory aside for a while, so a checked build is bound wider.
    const long boundKb = (mkq::testing::kFiguresTell ? 64 : 256) * 1024;
    EXPECT_LT(peakKb, boundKb) << c.what;
  }
}

}  // namespace
}  // namespace e2e
