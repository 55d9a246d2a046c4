// Bytes the terminal receives for one whole cycle of the program's texts,
// against the characters shown: the cost of the control sequences, and the
// writes each text takes. Build: link with the mkq_core library.
#include <cstdio>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "console/screen.h"
#include "console/terminal.h"
#include "figures.h"

namespace {

// The far end of the terminal: one packet per write, so writes can be counted.
struct Counter {
  int fd;
  long bytes = 0;
  long writes = 0;
  void drain() {
    char packet[65536];
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, 0) > 0) {
      ssize_t n = ::read(fd, packet, sizeof packet);
      if (n <= 0) break;
      bytes += n;
      ++writes;
    }
  }
};

}  // namespace

int main() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) return 1;
  const char answer[] = "\x1B[1;1R";
  if (::write(ends[1], answer, sizeof answer - 1) < 0) return 1;
  mkq::Terminal terminal;
  mkq::Screen screen(terminal);
  terminal.startOn(ends[0], mkq::ConsoleRoutes{true, true});
  screen.startOnTerminal(mkq::vt100Capabilities(), mkq::GlyphEncoding::utf8);
  Counter counter{ends[1]};
  counter.drain();
  counter.bytes = counter.writes = 0;

  // One cycle as the program shows it, after the banner.
  const std::string_view prompt = " Eingabe des Sollwertes der Dekade : ";
  const std::string_view verdict = "\232bertragung richtig abgeschlossen";
  long shown = 0;
  auto print = [&](std::string_view text, mkq::LineEnd lineEnd, const char* name) {
    long before = counter.writes;
    screen.printText(text, lineEnd);
    counter.drain();
    shown += static_cast<long>(text.size());
    std::printf("  %-28s %3zu characters, %ld write(s)\n", name, text.size(), counter.writes - before);
  };
  print(" ", mkq::LineEnd::after, "line with one space");
  print("    Dekaden Serielle \232bertragung  Test-Programm    ", mkq::LineEnd::after, "banner");
  std::printf("start and banner: %ld characters shown, %ld bytes in %ld writes\n", shown, counter.bytes,
              counter.writes);

  std::vector<double> ratios;
  for (int cycle = 1; cycle <= 2; ++cycle) {
    shown = counter.bytes = counter.writes = 0;
    std::printf("cycle %d:\n", cycle);
    screen.writeText(prompt);
    shown += static_cast<long>(prompt.size());
    screen.setEchoMode(true);
    for (char typed : std::string_view("42")) screen.writeByte(static_cast<std::uint8_t>(typed));
    shown += 2;
    screen.setEchoMode(false);
    screen.lineEnd();
    counter.drain();
    print(verdict, mkq::LineEnd::after, "verdict");
    print("Dekadenstand = : ", mkq::LineEnd::none, "reading label");
    print("000042", mkq::LineEnd::none, "reading");
    print(" ", mkq::LineEnd::after, "status text");
    std::printf(
        "  %ld characters shown, %ld bytes to the terminal in %ld writes: "
        "%.2f bytes per character\n",
        shown, counter.bytes, counter.writes,
        static_cast<double>(counter.bytes) / static_cast<double>(shown));
    ratios.push_back(static_cast<double>(counter.bytes) / static_cast<double>(shown));
  }
  screen.programEnd();
  bench::printFigure("screen bytes per character shown in a cycle", ratios, "bytes/char");
  return 0;
}
