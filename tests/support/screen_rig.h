// A Screen on a terminal played by the test: the terminal's far end is a
// socket the rig reads into a vt::Screen, and it answers the cursor query
// with the position the test chose. Redirected output is kept as bytes.
#pragma once

#include <string>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "console/screen.h"
#include "console/terminal.h"
#include "console/terminal_output.h"
#include "support/vt_screen.h"

struct ScreenRig {
  static constexpr int kWidth = 80;  // what a terminal without a size gets
  static constexpr int kRows = 25;

  explicit ScreenRig(mkq::ConsoleRoutes routes, int row = 1, int column = 1,
                     mkq::TerminalCapabilities caps = mkq::vt100Capabilities())
      : screen(terminal, [this](std::string_view bytes) { redirected += bytes; }), vt(kWidth, kRows) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    vt.place(row, column);
    std::string answer = "\x1B[" + std::to_string(row) + ";" + std::to_string(column) + "R";
    if (::write(ends[1], answer.data(), answer.size()) < 0) answer.clear();
    // With both streams redirected the program has no terminal to draw on.
    bool console = routes.inputIsConsole || routes.outputIsConsole;
    terminal.startOn(console ? ends[0] : -1, routes);
    screen.startOnTerminal(std::move(caps), mkq::GlyphEncoding::utf8);
    pump();
  }
  ~ScreenRig() {
    terminal.end();
    ::close(ends[0]);
    ::close(ends[1]);
  }

  // Everything the terminal was sent so far, into the emulator; returns it.
  std::string pump() {
    std::string bytes;
    char chunk[4096];
    pollfd ready{ends[1], POLLIN, 0};
    while (poll(&ready, 1, 0) > 0) {
      ssize_t n = ::read(ends[1], chunk, sizeof chunk);
      if (n <= 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    vt.feed(bytes);
    sent += bytes;
    return bytes;
  }
  // The screen's rows from..to, one string each.
  std::vector<std::string> rows(int from, int to) {
    pump();
    std::vector<std::string> out;
    for (int r = from; r <= to; ++r) out.push_back(vt.row(r));
    return out;
  }

  int ends[2] = {-1, -1};
  mkq::Terminal terminal;
  std::string redirected;
  mkq::Screen screen;
  vt::Screen vt;
  std::string sent;
};
