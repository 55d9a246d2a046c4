// The trace as a record of the wire: its lines stand in the order their
// bytes passed the line, whichever of the program's threads moved them.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace e2e {
namespace {

// One trace line: "out" or "in", and its bytes in their printable form.
struct TraceLine {
  std::string direction;
  std::string printable;
  friend bool operator==(const TraceLine&, const TraceLine&) = default;
};

void PrintTo(const TraceLine& line, std::ostream* out) {
  *out << line.direction << " |" << line.printable << "|";
}

// The trace's lines of bytes, a run of them in one direction read as one:
// the wire's order, however the reads happened to cut it.
std::vector<TraceLine> wireOrderOf(const std::string& path) {
  std::vector<TraceLine> lines;
  std::ifstream in(path);
  for (std::string text; std::getline(in, text);) {
    std::size_t bar = text.find('|');
    if (bar == std::string::npos) continue;  // a note
    std::string direction = text.find(" out ") != std::string::npos ? "out" : "in";
    std::string printable = text.substr(bar + 1, text.size() - bar - 2);
    if (!lines.empty() && lines.back().direction == direction) {
      lines.back().printable += printable;
    } else {
      lines.push_back({direction, printable});
    }
  }
  return lines;
}

// In runSeparately's child: keeps it to the first processor this test may
// use, and so the programs it starts.
void pinToOneProcessor() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(120);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(121);
    return;
  }
  ::_exit(122);
}

// Pinned to one processor, the thread a byte wakes runs before the one that
// took it in has gone on: the program sends the next setpoint frame the
// moment the reply's ETX is taken, and the unit answers at once. Every
// cycle's lines must still come as the wire had them.
TEST(TraceOrder, OnOneProcessorEachLineStandsWhereTheWireHadIt) {
  char dir[] = "/tmp/807qmk-trace-order-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string trace = std::string(dir) + "/trace";
  constexpr int kCycles = 8;
  std::string typed = "1\r";
  for (int cycle = 2; cycle <= kCycles; ++cycle) typed += "x" + std::to_string(cycle) + "\r";
  typed += "x\r";
  SeparateStreams run = runSeparately({MKQ_SIM, "--rate", "0", "--run", MKQ_PROGRAM, "--trace", trace}, typed,
                                      pinToOneProcessor);
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<TraceLine> expected;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    const std::string reading = "0000000" + std::to_string(cycle);
    expected.push_back({"out", ".00pw.00000" + std::to_string(cycle) + ".."});
    expected.push_back({"in", "."});
    expected.push_back({"out", ".00pr.."});
    expected.push_back({"in", "." + reading + " Z."});
  }
  EXPECT_EQ(wireOrderOf(trace), expected);
  std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
}  // namespace e2e
