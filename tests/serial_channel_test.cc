#include "serial/serial_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "common/failure.h"
#include "serial/rfc2217_port.h"
#include "serial/termios_port.h"
#include "serial/wire_trace.h"
#include "support/failure_number.h"
#include "support/fake_device_server.h"
#include "support/sanitizers.h"
#include "support/serial_pty.h"
#include "support/simulated_port.h"

namespace mkq {
namespace {

using namespace std::chrono_literals;
using testing::SerialPty;

constexpr std::string_view kOptions = "COM1:9600,n,8,1,RS";

std::string bytes(std::initializer_list<int> values) {
  std::string result;
  for (int v : values) result.push_back(static_cast<char>(v));
  return result;
}

// The channel on a real pseudo-terminal, the test playing the unit.
class SerialChannelOnPty : public ::testing::Test {
 protected:
  void SetUp() override { channel.open(kOptions); }

  std::string receiveBytes(std::size_t count) {
    std::string got;
    while (got.size() < count) got.push_back(static_cast<char>(channel.receiveByte()));
    return got;
  }

  SerialPty pty;
  SerialChannel channel{pty.device()};
};

struct LineCase {
  const char* name;
  std::string text;
  std::string onLine;
};

TEST_F(SerialChannelOnPty, SendLinePutsTheBytesUnchangedAndOneCr) {
  const LineCase cases[] = {
      {"query frame", bytes({0x04, 0x30, 0x30, 0x70, 0x72, 0x05}),
       bytes({0x04, 0x30, 0x30, 0x70, 0x72, 0x05, 0x0D})},
      {"empty line", "", "\r"},
      {"line ends and EOF inside", bytes({0x0A, 0x0D, 0x1A, 0x41}), bytes({0x0A, 0x0D, 0x1A, 0x41, 0x0D})},
      {"control and high bytes", bytes({0x00, 0x03, 0x11, 0x13, 0x7F, 0x80, 0xFF}),
       bytes({0x00, 0x03, 0x11, 0x13, 0x7F, 0x80, 0xFF, 0x0D})},
      {"longer than any line width", std::string(300, 'x'), std::string(300, 'x') + "\r"},
  };
  for (const LineCase& c : cases) {
    channel.sendLine(c.text);
    EXPECT_EQ(pty.receive(), c.onLine) << c.name;
  }
}

// Far more than the port itself holds: the line waits for room as the unit
// takes it, and arrives whole and in order.
TEST_F(SerialChannelOnPty, ALineLongerThanThePortHoldsGoesOutWhole) {
  std::string line(256 * 1024, '\0');
  std::mt19937 random(2217);
  for (char& c : line) c = static_cast<char>(random());
  std::string onLine;
  std::thread unit([&] { onLine = pty.receive(); });
  EXPECT_EQ(channel.sendLine(line), line + "\r");
  unit.join();
  EXPECT_TRUE(onLine == line + "\r") << onLine.size() << " bytes arrived";
}

// A line that waits for room when the line is hung up ends its send, and
// the next receive says why.
TEST_F(SerialChannelOnPty, AHangUpWhileALineWaitsForRoomEndsTheSend) {
  std::thread unit([&] {
    std::this_thread::sleep_for(100ms);
    pty.closeMaster();
  });
  channel.sendLine(std::string(256 * 1024, 'w'));
  unit.join();
  EXPECT_EQ(failureNumberOf([&] { channel.receiveByte(); }), FailureNumber::deviceIoError);
}

TEST_F(SerialChannelOnPty, ReceivedBytesComeOutUnchangedAndInOrder) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // FF is doubled and faults are marked inside the driver; both must be undone.
  std::string sent = all + bytes({0xFF, 0xFF, 0x00, 0xFF, 0x1A, 0x0D, 0x0A});
  pty.send(sent);
  EXPECT_EQ(receiveBytes(sent.size()), sent);
}

TEST(SerialChannel, BytesSentBeforeOpenAreNeverReturned) {
  SerialPty pty;
  SerialChannel channel(pty.device());
  // The slave must be open for bytes to be kept; this stands for a port the
  // unit talked to before the program came.
  int early = ::open(pty.device().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(early, 0);
  pty.send("stale bytes");
  std::this_thread::sleep_for(50ms);
  channel.open(kOptions);
  ::close(early);
  pty.send("N");
  EXPECT_EQ(channel.receiveByte(), 'N');
}

TEST_F(SerialChannelOnPty, ReceiveWaitsForALateByte) {
  std::thread unit([&] {
    std::this_thread::sleep_for(150ms);
    pty.send("L");
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.receiveByte(), 'L');
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  unit.join();
}

TEST_F(SerialChannelOnPty, A513thUnreadByteIsAnOverflowWhile512AreKept) {
  std::string burst;
  for (int i = 0; i < 513; ++i) burst.push_back(static_cast<char>('A' + i % 26));
  pty.send(burst);
  std::this_thread::sleep_for(200ms);  // all of it has reached the channel
  EXPECT_EQ(failureNumberOf([&] { channel.receiveByte(); }), FailureNumber::communicationBufferOverflow);
  EXPECT_EQ(receiveBytes(512), burst.substr(0, 512));
  pty.send("z");
  EXPECT_EQ(channel.receiveByte(), 'z');
}

// The unit sends far faster than the line, while the program's thread is
// busy for a second now and then; the unit never has more than 500 bytes
// outstanding, so not one may be lost.
TEST_F(SerialChannelOnPty, ALongFastStreamArrivesWholeWhileTheProgramIsBusy) {
  constexpr std::size_t kTotal = 200 * 1024;
  constexpr std::size_t kOutstanding = 500;
  std::string stream(kTotal, '\0');
  std::mt19937 random(807);
  for (char& c : stream) c = static_cast<char>(random());

  std::atomic<std::size_t> taken{0};
  std::thread unit([&] {
    std::size_t sent = 0;
    while (sent < kTotal) {
      std::size_t room = kOutstanding - (sent - taken.load());
      std::size_t chunk = std::min({room, kTotal - sent, std::size_t{128}});
      if (chunk == 0) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      pty.send(std::string_view(stream).substr(sent, chunk));
      sent += chunk;
    }
  });

  std::string got;
  got.reserve(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) {
    if (i == 1000 || i == kTotal / 2) {
      auto until = std::chrono::steady_clock::now() + 1s;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    got.push_back(static_cast<char>(channel.receiveByte()));
    taken.store(i + 1);
  }
  unit.join();
  EXPECT_TRUE(got == stream) << "stream differs";
}

// A run is taken through its last byte and no further, however its bytes
// come; one longer than half the queue comes in parts, none of it lost.
TEST_F(SerialChannelOnPty, ARunIsReceivedThroughItsLastByte) {
  // Byte by byte at about the line's pace, and with a pause mid-run far
  // longer than a byte takes.
  for (auto pauseAfterB : {1ms, 300ms}) {
    std::thread unit([&] {
      for (char c : std::string("ab\x03rest")) {
        pty.send(std::string(1, c));
        std::this_thread::sleep_for(c == 'b' ? pauseAfterB : 1ms);
      }
    });
    std::string run;
    EXPECT_TRUE(channel.receiveThrough(0x03, run));
    EXPECT_EQ(run, "ab\x03");
    unit.join();
    EXPECT_EQ(channel.receiveByte(), 'r');
    EXPECT_EQ(receiveBytes(3), "est");
  }

  // Paced by what has been taken as well as by the clock: never more
  // outstanding than the receive queue holds, however late the receiving
  // thread runs on a busy machine.
  const std::string longRun = std::string(3000, 'z') + "\x03";
  constexpr std::size_t kOutstanding = 500;
  std::atomic<std::size_t> taken{0};
  std::thread flood([&] {
    for (std::size_t sent = 0; sent < longRun.size();) {
      std::string_view chunk = std::string_view(longRun).substr(sent, 100);
      if (sent + chunk.size() - taken.load() > kOutstanding) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      pty.send(chunk);
      sent += chunk.size();
      std::this_thread::sleep_for(2ms);
    }
  });
  std::string run;
  int parts = 1;
  while (!channel.receiveThrough(0x03, run)) {
    ++parts;
    taken.store(run.size());
  }
  flood.join();
  EXPECT_TRUE(run == longRun) << run.size() << " bytes";
  EXPECT_GT(parts, 1);
}

TEST_F(SerialChannelOnPty, ASilentUnitEndsARunWith24TenSecondsAfterItsLastByte) {
  channel.close();
  TermiosPort port(pty.device());
  // 10 s of channel time in 0.5 s: room enough for the unit's byte to come
  // well inside the time-out even when its thread starts late.
  SerialChannel fast(port, ChannelClock(20));
  fast.open(kOptions);
  std::thread unit([&] {
    std::this_thread::sleep_for(100ms);
    pty.send("a");
  });
  auto start = std::chrono::steady_clock::now();
  std::string run;
  EXPECT_EQ(failureNumberOf([&] { fast.receiveThrough(0x03, run); }), FailureNumber::deviceTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 595ms);  // the byte's 100 ms and then the 500
  unit.join();
}

// Hung up while a run's bytes come in: the receive of the run fails at once,
// not after the unit's time-out.
TEST_F(SerialChannelOnPty, AHangUpInTheMiddleOfARunFailsItAtOnce) {
  std::thread unit([&] {
    for (char c : std::string("\x02"
                              "0000")) {
      pty.send(std::string(1, c));
      std::this_thread::sleep_for(1ms);
    }
    pty.closeMaster();
  });
  auto start = std::chrono::steady_clock::now();
  std::string run;
  EXPECT_EQ(failureNumberOf([&] { channel.receiveThrough(0x03, run); }), FailureNumber::deviceIoError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  unit.join();
}

TEST_F(SerialChannelOnPty, AHungUpLineFailsTheReceiveAtOnceWithoutSpinning) {
  std::thread unit([&] {
    std::this_thread::sleep_for(100ms);
    pty.closeMaster();
  });
  EXPECT_EQ(failureNumberOf([&] { channel.receiveByte(); }), FailureNumber::deviceIoError);
  unit.join();

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(300ms);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  auto cpuMs = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 +
           (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
  };
  EXPECT_LT(cpuMs(after) - cpuMs(before), 100.0) << "the background work spins on a dead line";

  // Nothing reaches a vanished device, nothing waits for it.
  channel.sendLine("lost");
  EXPECT_EQ(failureNumberOf([&] { channel.receiveByte(); }), FailureNumber::deviceIoError);
  // Shorter than the second a close gives a live line that takes nothing.
  auto start = std::chrono::steady_clock::now();
  channel.close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(SerialChannelOnPty, ASilentUnitEndsTheReceiveWith24) {
  channel.close();
  TermiosPort port(pty.device());
  SerialChannel fast(port, ChannelClock(100));  // 10 s of channel time in 0.1 s
  fast.open(kOptions);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureNumberOf([&] { fast.receiveByte(); }), FailureNumber::deviceTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
}

TEST(SerialChannel, OperationsOnAChannelThatIsNotOpenFailWith52) {
  SerialPty pty;
  SerialChannel channel(pty.device());
  EXPECT_EQ(failureNumberOf([&] { channel.sendLine("x"); }), FailureNumber::badFileNameOrNumber);
  EXPECT_EQ(failureNumberOf([&] { channel.receiveByte(); }), FailureNumber::badFileNameOrNumber);
  channel.close();  // does nothing
  channel.open(kOptions);
  channel.close();
  channel.close();
  EXPECT_FALSE(channel.isOpen());
  EXPECT_EQ(failureNumberOf([&] { channel.receiveByte(); }), FailureNumber::badFileNameOrNumber);
  // Open again after a close.
  channel.open(kOptions);
  pty.send("again");
  EXPECT_EQ(channel.receiveByte(), 'a');
}

TEST(SerialChannel, APortThatIsAlreadyOpenFailsWith55) {
  SerialPty pty;
  SerialChannel first(pty.device());
  first.open(kOptions);
  EXPECT_EQ(failureNumberOf([&] { first.open(kOptions); }), FailureNumber::fileAlreadyOpen);
  SerialChannel second(pty.device());
  EXPECT_EQ(failureNumberOf([&] { second.open(kOptions); }), FailureNumber::fileAlreadyOpen);
  first.close();
  second.open(kOptions);  // the port is given back on close
  EXPECT_TRUE(second.isOpen());
}

TEST(SerialChannel, WhatIsNoSerialDeviceFailsWith68) {
  // A name of its own: another user's file of the same name would be refused
  // for want of access instead.
  std::string file = ::testing::TempDir() + "/not-a-port-XXXXXX";
  ::close(::mkstemp(file.data()));
  const char* devices[] = {"/dev/mkq-no-such-port", "/dev/null", file.c_str()};
  for (const char* device : devices) {
    SerialChannel channel(device);
    EXPECT_EQ(failureNumberOf([&] { channel.open(kOptions); }), FailureNumber::deviceUnavailable) << device;
    EXPECT_FALSE(channel.isOpen());
  }
  SerialPty pty;
  SerialChannel channel(pty.device());
  EXPECT_EQ(failureNumberOf([&] { channel.open("COM2:9600,n,8,1,RS"); }), FailureNumber::deviceUnavailable);
  ::unlink(file.c_str());
}

// No permission bits at all: the pseudo-terminal's owner is refused too.
// Root passes every permission check, so the refusal is seen from a child
// that has given up root.
TEST(SerialChannel, APortWithoutAccessFailsWith70) {
  SerialPty pty;
  ASSERT_EQ(::chmod(pty.device().c_str(), 0), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::getuid() == 0 && ::setuid(65534) != 0) ::_exit(1);
    SerialChannel channel(pty.device());
    std::optional<FailureNumber> number = failureNumberOf([&] { channel.open(kOptions); });
    ::_exit(number ? static_cast<int>(*number) : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(FailureNumber::permissionDenied));
}

// The channel on a simulated port, for what a pseudo-terminal cannot show:
// DSR, line faults, the pace of the line. Lower bounds on waits are exact,
// upper ones broad.
class OnSimulatedPort {
 protected:
  using Millis = ChannelClock::Millis;
  using Kind = SimulatedPort::Kind;
  static constexpr Millis kCharacter{1000.0 * 10 / 9600};

  explicit OnSimulatedPort(Kind kind) : port(clock, kind) {}

  double msSince(Millis start) const { return (clock.now() - start).count(); }
  void sleepFor(Millis span) const { std::this_thread::sleep_for(clock.realFor(span)); }

  // Waits until the line has been quiet for a while.
  std::string lineOnceQuiet() {
    std::size_t count = port.sent().size();
    for (;;) {
      sleepFor(Millis(100));
      std::size_t now = port.sent().size();
      if (now == count) return port.sentBytes();
      count = now;
    }
  }

  // DSR may be 55 ms late to take effect, no more.
  void expectNothingStartedWhileDsrOff() {
    for (const SimulatedPort::SentByte& b : port.sent())
      EXPECT_TRUE(port.dsrAt(b.startedAt) || port.dsrAt(b.startedAt - Millis(55)))
          << "byte " << int(b.value) << " started at " << b.startedAt.count() << " ms with DSR off";
  }

  // Real time: the 55 ms that DSR may take to act must stay 55 real ms, or
  // a thread held up on a busy machine would look like a late channel.
  ChannelClock clock{1.0};
  SimulatedPort port;
  SerialChannel channel{port, clock};
};

// A port with modem lines of its own: every byte waits for DSR.
class SerialChannelOnSimulatedPort : public ::testing::Test, public OnSimulatedPort {
 protected:
  SerialChannelOnSimulatedPort() : OnSimulatedPort(Kind::localModemLines) {}
};

// The DSR rules on both kinds of port with modem lines: the machine's own,
// whose every byte waits for DSR, and a device server's, whose DSR is its
// last report and holds back whole frames (its own UART paces the bytes).
class SerialChannelDsrRules : public ::testing::TestWithParam<SimulatedPort::Kind>, public OnSimulatedPort {
 protected:
  SerialChannelDsrRules() : OnSimulatedPort(GetParam()) {}
  bool deviceServer() const { return GetParam() == Kind::deviceServer; }
};

INSTANTIATE_TEST_SUITE_P(BothKindsOfPort, SerialChannelDsrRules,
                         ::testing::Values(SimulatedPort::Kind::localModemLines,
                                           SimulatedPort::Kind::deviceServer),
                         [](const ::testing::TestParamInfo<SimulatedPort::Kind>& kind) {
                           return kind.param == SimulatedPort::Kind::deviceServer ? "DeviceServer"
                                                                                  : "LocalModemLines";
                         });

using Lines = SimulatedPort::ModemLines;

TEST_P(SerialChannelDsrRules, DsrOnAtOpenNeedsNoWaitAndCtsAndCarrierDoNotMatter) {
  port.setCts(false);
  port.setCarrier(false);
  Millis start = clock.now();
  channel.open(kOptions);
  EXPECT_LT(msSince(start), 5000);  // broad: far short of the ten seconds a missing DSR is given
  EXPECT_EQ(port.lines(), (Lines{true, false}));

  channel.sendLine("Q");
  port.receive("R");
  EXPECT_EQ(channel.receiveByte(), 'R');
  channel.close();
  EXPECT_EQ(port.sentBytes(), "Q\r");
  EXPECT_EQ(port.lines(), (Lines{false, false}));
  for (const Lines& lines : port.lineHistory()) EXPECT_FALSE(lines.rts) << "RTS was raised";
}

TEST_P(SerialChannelDsrRules, OpenWaitsForDsrToComeOn) {
  port.setDsr(false);
  Millis start = clock.now();
  port.setDsrAt(start + Millis(3000), true);
  channel.open(kOptions);
  EXPECT_GE(msSince(start), 3000);
  EXPECT_LT(msSince(start), 10000);  // it went on when DSR came, not at the time-out
  EXPECT_EQ(port.lines(), (Lines{true, false}));
}

TEST_P(SerialChannelDsrRules, DsrThatNeverComesFailsTheOpenWith24AndDropsTheLines) {
  port.setDsr(false);
  Millis start = clock.now();
  EXPECT_EQ(failureNumberOf([&] { channel.open(kOptions); }), FailureNumber::deviceTimeout);
  // The ten seconds are the behaviour: exact below, broad above.
  EXPECT_GE(msSince(start), 10000);
  EXPECT_LT(msSince(start), 20000);
  EXPECT_FALSE(channel.isOpen());
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(port.lines(), (Lines{false, false}));
  EXPECT_EQ(port.sentBytes(), "");
  EXPECT_EQ(failureNumberOf([&] { channel.sendLine("x"); }), FailureNumber::badFileNameOrNumber);

  port.setDsr(true);
  channel.open(kOptions);  // the channel is closed, not stuck half open
  EXPECT_TRUE(channel.isOpen());
}

TEST_P(SerialChannelDsrRules, ASendWaitsOutAShortDsrDropAndCompletes) {
  channel.open(kOptions);
  channel.sendLine("A");
  Millis off = clock.now() + Millis(20);
  Millis on = off + Millis(500);
  port.setDsrAt(off, false);
  port.setDsrAt(on, true);
  sleepFor(Millis(100));

  // Measured against when DSR came back, not against when the send began:
  // a test thread held up past the drop would otherwise see no wait.
  channel.sendLine("BC");
  EXPECT_GE(clock.now(), on);
  EXPECT_EQ(lineOnceQuiet(), "A\rBC\r");
  expectNothingStartedWhileDsrOff();
}

TEST_P(SerialChannelDsrRules, DsrOffForLongerThanTheTimeOutFailsTheSendWith24) {
  channel.open(kOptions);
  const std::string line(700, 'd');
  port.setDsrAt(clock.now() + Millis(50), false);
  if (deviceServer()) {
    // DSR was on when the line began: the server has it whole, and its own
    // line sends it. The next line finds DSR off and fails, none of it sent.
    channel.sendLine(line);
    sleepFor(Millis(100));
    Millis start = clock.now();
    EXPECT_EQ(failureNumberOf([&] { channel.sendLine("next"); }), FailureNumber::deviceTimeout);
    EXPECT_GE(msSince(start), 1000);
    EXPECT_EQ(lineOnceQuiet(), line + "\r");
    EXPECT_TRUE(channel.isOpen());
    return;
  }
  Millis start = clock.now();
  EXPECT_EQ(failureNumberOf([&] { channel.sendLine(line); }), FailureNumber::deviceTimeout);
  EXPECT_GE(msSince(start), 1000);
  std::size_t beforeDsr = port.sent().size();
  EXPECT_LT(beforeDsr, 200u);

  // The bytes handed over go out once DSR is back; the rest of the line and
  // its CR never do. The queue is full when DSR drops, less the few bytes a
  // hand-over thread running late on a busy machine has not put back yet:
  // more than half of it is a bound that holds, and a queue given up on the
  // failure would leave nothing.
  port.setDsr(true);
  std::string onLine = lineOnceQuiet();
  EXPECT_GT(onLine.size(), beforeDsr + 256);
  EXPECT_LT(onLine.size(), line.size());
  EXPECT_EQ(onLine, line.substr(0, onLine.size()));
  expectNothingStartedWhileDsrOff();
  EXPECT_TRUE(channel.isOpen());
}

TEST_P(SerialChannelDsrRules, BytesAreReceivedWhileDsrIsOff) {
  channel.open(kOptions);
  port.setDsr(false);
  sleepFor(Millis(100));
  port.receive("abc");
  EXPECT_EQ(channel.receiveByte(), 'a');
  EXPECT_EQ(channel.receiveByte(), 'b');
  EXPECT_EQ(channel.receiveByte(), 'c');
}

TEST_P(SerialChannelDsrRules, CloseGivesUpQueuedBytesWhenDsrStaysOff) {
  channel.open(kOptions);
  // DSR drops once the line is in the queue and still far from out (it
  // takes 300 ms at 9600 baud); dropped before that, it would hold the
  // hand-over itself when the test thread runs late.
  channel.sendLine(std::string(300, 'k'));
  port.setDsr(false);
  Millis start = clock.now();
  channel.close();
  EXPECT_LT(msSince(start), 10000);  // it gave up after its second, broadly
  EXPECT_EQ(port.lines(), (Lines{false, false}));
  port.setDsr(true);
  std::string onLine = lineOnceQuiet();
  if (deviceServer()) {
    // Nothing was left queued: the server had the line whole.
    EXPECT_EQ(onLine, std::string(300, 'k') + "\r");
    return;
  }
  EXPECT_GE(msSince(start), 1000);
  EXPECT_LT(onLine.size(), 300u) << "queued bytes went out after close";
  expectNothingStartedWhileDsrOff();
}

// Each fault ends the receive that waits with 57, once: the next receive
// gets the bytes as they are.
TEST_F(SerialChannelOnSimulatedPort, ALineFaultWhileAReceiveWaitsFailsItWith57Once) {
  struct FaultCase {
    const char* name;
    void (*inject)(SimulatedPort&);
    std::uint8_t nextByte;
  };
  const FaultCase cases[] = {
      {"framing fault", [](SimulatedPort& p) { p.receiveWithFramingFault('F'); }, 'F'},
      {"break", [](SimulatedPort& p) { p.receiveBreak(); }, 0x00},
      {"overrun",
       [](SimulatedPort& p) {
         p.overrun();
         p.receive("o");
       },
       'o'},
  };
  channel.open(kOptions);
  for (const FaultCase& c : cases) {
    std::thread line([&] {
      sleepFor(Millis(100));
      c.inject(port);
    });
    EXPECT_EQ(failureNumberOf([&] { channel.receiveByte(); }), FailureNumber::deviceIoError) << c.name;
    line.join();
    EXPECT_EQ(channel.receiveByte(), c.nextByte) << c.name;
    port.receive("n");
    EXPECT_EQ(channel.receiveByte(), 'n') << c.name << " reported twice";
  }
}

TEST_F(SerialChannelOnSimulatedPort, ALineFaultInARunFailsItWith57) {
  channel.open(kOptions);
  std::thread line([&] {
    port.receive("ab");
    port.receiveWithFramingFault('F');
    sleepFor(Millis(50));
    port.receive("\x03");
  });
  std::string run;
  EXPECT_EQ(failureNumberOf([&] { channel.receiveThrough(0x03, run); }), FailureNumber::deviceIoError);
  line.join();
}

TEST_F(SerialChannelOnSimulatedPort, ALineFaultIsReportedBeforeAnOverflowAndClearsBoth) {
  channel.open(kOptions);
  port.receive(std::string(520, 'q'));
  port.receiveWithFramingFault('x');
  sleepFor(Millis(100));
  EXPECT_EQ(failureNumberOf([&] { channel.receiveByte(); }), FailureNumber::deviceIoError);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(channel.receiveByte(), 'q');
  port.receive("y");
  EXPECT_EQ(channel.receiveByte(), 'y');
}

TEST_F(SerialChannelOnSimulatedPort, CloseLetsTheLastByteLeaveTheLine) {
  channel.open(kOptions);
  channel.sendLine(std::string(40, 'c'));
  channel.close();
  Millis closed = clock.now();
  EXPECT_EQ(port.sentBytes(), std::string(40, 'c') + "\r");
  EXPECT_LE(port.sent().back().startedAt + kCharacter, closed);
  EXPECT_EQ(port.lines(), (Lines{false, false}));
}

// The unit answers the line's first byte at once, while most of the line
// still waits for room in the transmit queue: the trace shows the answer
// between the two parts of the line, where the wire had it.
TEST_F(SerialChannelOnSimulatedPort, TheTraceKeepsTheOrderOfTheWire) {
  char path[] = "/tmp/mkq-channel-traceXXXXXX";
  ::close(::mkstemp(path));
  auto trace = WireTrace::open(path);
  ASSERT_NE(trace, nullptr);
  channel.setTrace(trace.get());
  port.answerWhenSent('S', "ans");
  channel.open(kOptions);
  const std::string line = "S" + std::string(600, 'x');
  channel.sendLine(line);
  EXPECT_EQ(channel.receiveByte(), 'a');
  channel.close();
  trace.reset();

  // Each trace line as its direction and printable form.
  std::vector<std::pair<std::string, std::string>> records;
  std::ifstream file(path);
  for (std::string text; std::getline(file, text);) {
    std::size_t bar = text.find('|');
    records.emplace_back(text.find(" out ") != std::string::npos ? "out" : "in",
                         text.substr(bar + 1, text.size() - bar - 2));
  }
  ::unlink(path);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records.front().first, "out");
  EXPECT_EQ(records.front().second.substr(0, 1), "S");
  EXPECT_EQ(records.back().first, "out");
  std::string out, in;
  for (const auto& [direction, printable] : records) (direction == "out" ? out : in) += printable;
  EXPECT_EQ(out, line + ".");
  EXPECT_EQ(in, "ans");
}

// A run of the channel in a child process, for what only a whole process
// can meet: limits on its descriptors and threads, being stopped. The child
// says when it is about to wait, and its exit status is the failure number
// it met, 0 for none.
class ChannelChild {
 public:
  explicit ChannelChild(const std::function<int(ChannelChild&)>& body) {
    if (::pipe2(ready_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready_[0]);
      // A group of its own, whose parent (the test) is in the session:
      // never orphaned, so that a stopped child gets no SIGHUP when some
      // other process of the test's group ends, however the tests were
      // started.
      ::setpgid(0, 0);
      int status = 99;  // an exception: the child must never go on into the tests
      try {
        status = body(*this);
      } catch (...) {
      }
      ::_exit(status);
    }
    ::close(ready_[1]);
  }
  ~ChannelChild() {
    if (pid_ > 0 && status_ == -2) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(ready_[0]);
  }

  // In the child: the wait to be tested begins.
  void sayReady() { [[maybe_unused]] auto ignored = ::write(ready_[1], "r", 1); }
  // In the test: waits for that; false after the patience.
  bool waitUntilReady() {
    pollfd in{ready_[0], POLLIN, 0};
    char c;
    return ::poll(&in, 1, testing::kPatienceMs) == 1 && ::read(ready_[0], &c, 1) == 1;
  }
  void stop() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }
  // The child's exit status, or -1 when it did not exit within the patience.
  int exitStatus() {
    for (int waited = 0; waited < testing::kPatienceMs; waited += 10) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  int status_ = -2;
};

int failureOf(const std::function<void()>& operation) {
  std::optional<FailureNumber> number = failureNumberOf(operation);
  return number ? static_cast<int>(*number) : 0;
}

// Leaves the process `spare` free descriptors and no more.
void leaveDescriptors(int spare) {
  rlimit few{64, 64};
  ::setrlimit(RLIMIT_NOFILE, &few);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  for (int i = 0; i < spare && !taken.empty(); ++i) {
    ::close(taken.back());
    taken.pop_back();
  }
}

// Leaves the process no thread to start: one process for its user, and the
// user not root, whom the limit does not hold.
void leaveNoThreads() {
  rlimit one{1, 1};
  ::setrlimit(RLIMIT_NPROC, &one);
  if (::getuid() == 0 && ::setuid(65534) != 0) ::_exit(100);
}

// Whatever the system cannot give the channel when it opens, the open fails
// at once with 7, and a port already set up is let go with its lines down.
TEST(SerialChannel, AShortageOfDescriptorsOrThreadsFailsTheOpenWith7AtOnce) {
  SerialPty pty;
  testing::FakeDeviceServer server;
  enum class Port { pty, network, simulated };
  struct ShortageCase {
    const char* what;
    Port port;
    void (*shortage)();
  };
  const ShortageCase cases[] = {
      {"no descriptor for the port", Port::pty, [] { leaveDescriptors(0); }},
      {"no descriptor for the worker's wake-up", Port::pty, [] { leaveDescriptors(1); }},
      {"no descriptor for the device server's socket", Port::network, [] { leaveDescriptors(0); }},
      {"no descriptor for the worker's wake-up on a port set up", Port::simulated,
       [] { leaveDescriptors(0); }},
      {"no thread for the worker", Port::simulated, leaveNoThreads},
  };
  for (const ShortageCase& c : cases) {
    if (testing::kSanitized && c.shortage != leaveNoThreads) continue;  // see support/sanitizers.h
    auto start = std::chrono::steady_clock::now();
    ChannelChild child([&](ChannelChild&) {
      c.shortage();
      ChannelClock clock;
      SimulatedPort simulated(clock);
      Rfc2217Port network(NetworkAddress{"127.0.0.1", std::to_string(server.port())});
      TermiosPort local(pty.device());
      SerialPort& port = c.port == Port::pty       ? static_cast<SerialPort&>(local)
                         : c.port == Port::network ? static_cast<SerialPort&>(network)
                                                   : static_cast<SerialPort&>(simulated);
      SerialChannel channel(port, clock);
      int number = failureOf([&] { channel.open(kOptions); });
      if (channel.isOpen()) return 101;
      if (c.port == Port::simulated &&
          (simulated.isOpen() || simulated.lines() != SimulatedPort::ModemLines{false, false}))
        return 102;  // the port was kept, or its lines left up
      return number;
    });
    EXPECT_EQ(child.exitStatus(), static_cast<int>(FailureNumber::outOfMemory)) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what << ": not at once";
  }
}

// Stopped (Ctrl-Z, SIGSTOP) in the middle of a wait and continued later: what
// came meanwhile is taken, and the time stopped counts as no one's silence.
TEST(SerialChannel, AWaitStoppedAndContinuedJudgesTheLineAsItIsNotTheTimeStopped) {
  using Millis = ChannelClock::Millis;
  // Ten times fast: the ten seconds of silence or of a DSR wait at opening
  // take one; each stop is longer than that.
  constexpr double kFast = 10;
  struct StopCase {
    const char* what;
    std::function<int(ChannelChild&, SerialPty&)> child;
    std::function<void(SerialPty&)> beforeStop;
    std::function<void(SerialPty&)> whileStopped;
    std::function<void(SerialPty&)> afterwards;
  };
  auto receiveReply = [](ChannelChild& child, SerialPty& pty) {
    TermiosPort port(pty.device());
    SerialChannel channel(port, ChannelClock(kFast));
    channel.open(kOptions);
    child.sayReady();
    std::string reply;
    int number = failureOf([&] { channel.receiveThrough(0x03, reply); });
    return number != 0 ? number : reply == "ab\x03" ? 0 : 100;
  };
  auto sendFirstByte = [](SerialPty& pty) { pty.send("a"); };
  const StopCase cases[] = {
      {"the rest of a reply came while stopped",
       receiveReply,
       sendFirstByte,
       [](SerialPty& pty) { pty.send("b\x03"); },
       {}},
      {"the unit was silent while stopped and answers after",
       receiveReply,
       sendFirstByte,
       {},
       [](SerialPty& pty) {
         std::this_thread::sleep_for(300ms);  // three seconds of channel time
         pty.send("b\x03");
       }},
      {"DSR came back while a send waited for it",
       [](ChannelChild& child, SerialPty&) {
         ChannelClock clock;
         SimulatedPort port(clock);
         SerialChannel channel(port, clock);
         channel.open(kOptions);
         port.setDsr(false);
         port.setDsrAt(clock.now() + Millis(2000), true);
         std::this_thread::sleep_for(50ms);
         child.sayReady();
         int number = failureOf([&] { channel.sendLine("x"); });
         channel.close();  // lets the line go out
         return number != 0 ? number : port.sentBytes() == "x\r" ? 0 : 100;
       },
       {},
       {},
       {}},
      {"DSR came on while the open waited for it",
       [](ChannelChild& child, SerialPty&) {
         ChannelClock clock(kFast);
         SimulatedPort port(clock);
         SerialChannel channel(port, clock);
         port.setDsr(false);
         port.setDsrAt(clock.now() + Millis(15000), true);
         child.sayReady();
         return failureOf([&] { channel.open(kOptions); });
       },
       {},
       {},
       {}},
  };
  for (const StopCase& c : cases) {
    SerialPty pty;
    ChannelChild child([&](ChannelChild& self) { return c.child(self, pty); });
    ASSERT_TRUE(child.waitUntilReady()) << c.what;
    if (c.beforeStop) c.beforeStop(pty);
    std::this_thread::sleep_for(100ms);
    child.stop();
    if (c.whileStopped) c.whileStopped(pty);
    // Longer than any of the waits, in real time: 2.5 s.
    std::this_thread::sleep_for(2500ms);
    child.resume();
    if (c.afterwards) c.afterwards(pty);
    EXPECT_EQ(child.exitStatus(), 0) << c.what;
  }
}

}  // namespace
}  // namespace mkq
