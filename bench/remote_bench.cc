// The network port against the local one, on the same simulated unit: from
// handing over the query frame to receiving the reply's ETX, once through a
// pseudo-terminal and once through RFC 2217 on 127.0.0.1, runs interleaved.
// Paced at the line's 960 bytes per second, and unpaced to show the cost of
// the protocol alone.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "figures.h"
#include "serial/serial_channel.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 40;
constexpr const char* kQuery = "\00400pr\005";

// decade-sim serving until it is ended; its first line of output is where.
class Sim {
 public:
  explicit Sim(std::vector<std::string> options) {
    int out[2];
    if (pipe(out) != 0) std::perror("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv{const_cast<char*>(MKQ_SIM)};
      for (std::string& option : options) argv.push_back(option.data());
      argv.push_back(nullptr);
      execv(MKQ_SIM, argv.data());
      _exit(127);
    }
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') where_ += c;
    ::close(out[0]);
  }
  ~Sim() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& where() const { return where_; }

 private:
  pid_t pid_ = -1;
  std::string where_;
};

double queryToEtxMs(mkq::SerialChannel& channel) {
  Clock::time_point start = Clock::now();
  channel.sendLine(kQuery);
  while (channel.receiveByte() != 0x03) {
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void compare(const std::string& rate, const std::string& label) {
  Sim local({"--rate", rate});
  Sim remote({"--rate", rate, "--rfc2217", "0"});
  mkq::SerialChannel onPty(local.where());
  mkq::SerialChannel onNetwork(remote.where());
  onPty.open("COM1:9600,n,8,1,RS");
  onNetwork.open("COM1:9600,n,8,1,RS");
  std::vector<double> pty, network, ratio;
  for (int i = 0; i < kRounds; ++i) {
    pty.push_back(queryToEtxMs(onPty));
    network.push_back(queryToEtxMs(onNetwork));
    ratio.push_back(network.back() / pty.back());
  }
  onPty.close();
  onNetwork.close();
  bench::printFigure("query_to_etx_local_" + label, pty, "ms");
  bench::printFigure("query_to_etx_rfc2217_" + label, network, "ms");
  bench::printFigure("query_to_etx_rfc2217_over_local_" + label, ratio, "x");
}

}  // namespace

int main() {
  compare("960", "paced");
  compare("0", "unpaced");
  return 0;
}
