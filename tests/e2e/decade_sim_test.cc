// decade-sim as a whole program: its pseudo-terminal, its answers on the
// line, its output and its exit status.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_clients.h"

namespace {

using namespace std::literals;
using Clock = std::chrono::steady_clock;

const std::string kQuery = "\00400pr\005\r";
const std::string kSetpoint123 = "\00400pw\002000123\003\r";

// Reads what arrives on fd until `done` says so, the deadline passes or the
// other end closes.
std::string readUntil(int fd, auto done, std::chrono::milliseconds limit = 5s) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  while (!done(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string readLine(int fd) {
  return readUntil(fd, [](const std::string& s) { return s.find('\n') != std::string::npos; });
}

std::string readToEnd(int fd) {
  return readUntil(
      fd, [](const std::string&) { return false; }, 10s);
}

// decade-sim started with its stdout and stderr on pipes.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> argv{const_cast<char*>(MKQ_SIM)};
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(126);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~SimProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  int out() const { return out_; }
  int err() const { return err_; }

  // The exit status as a shell shows it; -1 if it did not end in time.
  int waitForExit(std::chrono::seconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!status_ && Clock::now() < deadline) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_.value_or(-1);
  }
  void signal(int number) { kill(pid_, number); }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::optional<int> status_;
};

// A client on the slave side, set up the way the program sets up its port.
using Client = e2e::PtyClient;

// Serve mode, with the slave's path read from the first line of stdout.
struct ServingSim {
  explicit ServingSim(std::vector<std::string> args = {}) : process(std::move(args)) {
    const std::string line = readLine(process.out());
    EXPECT_TRUE(line.ends_with("\n")) << line;
    path = line.substr(0, line.find('\n'));
  }
  SimProcess process;
  std::string path;
};

TEST(DecadeSimTest, AnswersSetpointAndQueryOnItsTerminalAndStopsOnSigterm) {
  ServingSim sim;
  ASSERT_TRUE(sim.path.starts_with("/dev/pts/")) << sim.path;
  {
    Client client(sim.path);
    client.send(kSetpoint123);
    EXPECT_EQ(client.receive(1), "\x06");
    client.send("garbage\r");
    EXPECT_EQ(client.receive(1), "\x15");
    client.send(kQuery);
    const std::string reply = client.receiveReply();
    ASSERT_EQ(reply.size(), 12u) << reply;
    EXPECT_EQ(reply.substr(0, 3), "\00200");
    const int reading = std::stoi(reply.substr(3, 6));
    EXPECT_GE(reading, 0);
    EXPECT_LE(reading, 123);
    EXPECT_EQ(reply.substr(9), " Z\x03");
  }
  sim.process.signal(SIGTERM);
  EXPECT_EQ(sim.process.waitForExit(), 0);
  EXPECT_EQ(readToEnd(sim.process.out()), "") << "only the path goes to stdout";
  EXPECT_EQ(readToEnd(sim.process.err()), "") << "nothing on stderr without --trace";
}

TEST(DecadeSimTest, NextClientGetsACleanLineAfterTheLastOneLeft) {
  // --no-etx: the first client leaves in the middle of an endless reply.
  ServingSim sim({"--no-etx", "--rate", "0"});
  {
    Client first(sim.path);
    first.send(kQuery);
    EXPECT_GE(first.receive(100).size(), 100u);
  }
  std::this_thread::sleep_for(300ms);  // give the sim time to see it leave
  {
    Client second(sim.path);  // exclusive mode and lock of the first are gone
    second.send(kSetpoint123);
    // The acknowledgement first and then nothing: whatever the first client
    // left would come before it or right after it.
    EXPECT_EQ(second.receive(1), "\x06") << "nothing left over from the first client";
    EXPECT_EQ(second.receive(1, 300ms), "") << "nothing left over from the first client";
  }
  sim.process.signal(SIGINT);
  EXPECT_EQ(sim.process.waitForExit(), 0);
}

// A device server opens the port per connection and closes it after; the
// next connection opens it again at once, and its first frame must not be
// taken for what the one before left behind.
TEST(DecadeSimTest, AClientThatReopensAtOnceHasEveryFrameAnswered) {
  ServingSim sim;
  constexpr int kSessions = 50;
  int answered = 0;
  for (int session = 0; session < kSessions; ++session) {
    Client client(sim.path);
    client.send(session % 2 == 0 ? kSetpoint123 : kQuery);
    if (session % 2 == 0)
      answered += client.receive(1, 2s) == "\x06";
    else
      answered += client.receiveReply(2s).size() == 12u;
    client.releaseExclusiveUse();
  }
  EXPECT_EQ(answered, kSessions);
  sim.process.signal(SIGTERM);
  EXPECT_EQ(sim.process.waitForExit(), 0);
}

TEST(DecadeSimTest, PacesRepliesAtTheGivenRate) {
  ServingSim sim({"--rate", "100"});
  Client client(sim.path);
  const auto start = Clock::now();
  client.send(kQuery);
  EXPECT_EQ(client.receiveReply().size(), 12u);
  // Eleven gaps of 10 ms at least; only a lower bound holds on a busy machine.
  EXPECT_GE(Clock::now() - start, 90ms);
}

TEST(DecadeSimTest, RunModePassesTheExitStatusThrough) {
  struct Case {
    const char* what;
    std::string script;
    int status;
  };
  const Case cases[] = {
      // The command talks to the unit on the path given as its last argument.
      {"exit status", R"(exec 3<>"$1"; printf '\004''00pr\005\r' >&3; head -c 12 <&3; exit 3)", 3},
      {"killed", "kill -9 $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SimProcess sim({"--run", "sh", "-c", c.script, "sh"});
    EXPECT_EQ(sim.waitForExit(), c.status) << c.what;
    if (c.status == 3) {
      EXPECT_EQ(readToEnd(sim.out()), "\00200000000 Z\003") << "the command's output, nothing of the sim";
    }
  }
}

TEST(DecadeSimTest, HelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usageOnStdout;
  };
  const Case cases[] = {
      {{"--help"}, 0, true},          {{"--bogus"}, 2, false},
      {{"--rate", "fast"}, 2, false}, {{"--extra-byte", "xyz"}, 2, false},
      {{"--status"}, 2, false},       {{"--run"}, 2, false},
  };
  for (const auto& c : cases) {
    SimProcess sim(c.args);
    EXPECT_EQ(sim.waitForExit(), c.status) << c.args[0];
    const std::string out = readToEnd(sim.out()), err = readToEnd(sim.err());
    if (c.usageOnStdout) {
      EXPECT_NE(out.find("Usage: decade-sim"), std::string::npos);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(out, "") << c.args[0];
      EXPECT_NE(err, "") << c.args[0];
    }
  }
}

}  // namespace
