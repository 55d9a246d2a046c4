// The network port against Debian's ser2net, the device server many test
// benches run, in front of a pseudo-terminal that the test plays as the unit.
// ser2net listens on 127.0.0.1 only and is ended by each test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "serial/rfc2217_port.h"
#include "serial/serial_channel.h"
#include "support/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A port nothing listens on just now.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    address.sin_port = 0;
  ::close(fd);
  return ntohs(address.sin_port);
}

// Whether something listens on 127.0.0.1:port, read from the kernel's table
// rather than by connecting, which ser2net would take for a client.
bool listening(int port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X 00000000:0000 0A", port);
  std::string line;
  while (std::getline(table, line))
    if (line.find(wanted) != std::string::npos) return true;
  return false;
}

// Where ser2net is: Debian puts it in /usr/sbin, which is not on a plain
// user's PATH. Empty when it is not installed.
std::string ser2netProgram() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = std::min(path.find(':', start), path.size());
    std::string candidate = path.substr(start, end - start) + "/ser2net";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// ser2net with a configuration of its own for one device, in the foreground.
class Ser2net {
 public:
  // `lineDefault` is the device's setting before a client changes it.
  Ser2net(const std::string& device, const std::string& lineDefault)
      : program_(ser2netProgram()), port_(freePort()) {
    if (program_.empty()) return;
    char dir[] = "/tmp/807qmk-ser2net-XXXXXX";
    dir_ = ::mkdtemp(dir);
    std::ofstream(dir_ + "/unit.yaml")
        << "%YAML 1.1\n---\nconnection: &unit\n"
        << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
        << "  connector: serialdev," << device << "," << lineDefault << ",local\n"
        << "  options:\n    chardelay: false\n";
    pid_ = fork();
    if (pid_ == 0) {
      int log = ::open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      execl(program_.c_str(), "ser2net", "-n", "-c", (dir_ + "/unit.yaml").c_str(), "-P",
            (dir_ + "/pid").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!listening(port_) && Clock::now() < deadline && !exited()) usleep(20000);
  }
  ~Ser2net() {
    if (program_.empty()) return;
    if (!exited()) {
      kill(pid_, SIGTERM);
      auto deadline = Clock::now() + std::chrono::seconds(5);
      while (!exited() && Clock::now() < deadline) usleep(10000);
      if (!exited()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    std::system(("rm -rf " + dir_).c_str());
  }

  bool ready() { return !program_.empty() && !exited() && listening(port_); }
  // Why it is not ready, for the test's message.
  std::string why() {
    if (program_.empty()) return "ser2net is not installed (tools/install-packages installs it)";
    std::ifstream log(dir_ + "/log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    return program_ + " does not listen on port " + std::to_string(port_) + "; its output: " + text;
  }
  std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  bool exited() {
    if (done_ || pid_ < 0) return true;
    done_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return done_;
  }

  std::string program_;
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
  bool done_ = false;
};

TEST(Ser2netTest, TheSettingsReachTheDeviceAndEveryByteCrossesUnchangedBothWays) {
  UnitPort unit;
  Ser2net server(unit.path(), "1200e72");  // far from what the program asks for
  ASSERT_TRUE(server.ready()) << server.why();

  mkq::Rfc2217Port port(mkq::NetworkAddress{"127.0.0.1", std::to_string(server.port())});
  mkq::SerialChannel channel(port, mkq::ChannelClock());
  // DSR not watched here: a pseudo-terminal has no modem lines to report.
  channel.open("COM1:9600,n,8,1,RS,DS0");

  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  channel.sendLine(every);
  std::string got;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (got.size() < every.size() + 1 && Clock::now() < deadline) got += unit.readQuiet(200);
  EXPECT_EQ(hex(got), hex(every + "\r"));

  // Set by the client over the network, on the device itself.
  int device = ::open(unit.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios mode{};
  ASSERT_EQ(tcgetattr(device, &mode), 0);
  ::close(device);
  EXPECT_EQ(cfgetospeed(&mode), B9600);
  EXPECT_EQ(mode.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(mode.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(mode.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(mode.c_oflag & OPOST, 0u);

  unit.send(every);
  std::string back;
  for (std::size_t i = 0; i < every.size(); ++i) back.push_back(static_cast<char>(channel.receiveByte()));
  EXPECT_EQ(hex(back), hex(every));
  channel.close();
}

TEST(Ser2netTest, APseudoTerminalHasNoModemLinesSoTheRunEndsWithTheDsrFailureAfterTenSeconds) {
  UnitPort unit;
  Ser2net server(unit.path(), "9600n81");
  ASSERT_TRUE(server.ready()) << server.why();
  Clock::time_point start = Clock::now();
  ProgramRun run({server.url()});
  run.type("1\r");
  run.closeInput();
  EXPECT_EQ(run.wait(30000), 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(seconds, 9.5);  // the open waited for DSR as long as it may
  std::string out = run.output();
  EXPECT_NE(out.find("Laufzeitfehler am Ger\x84t in Modul 807QMK"), std::string::npos) << hex(out);
}

}  // namespace
}  // namespace e2e
