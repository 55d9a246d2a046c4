// A program run inside tmux, a real terminal emulator, for whole-program
// tests of what the operator sees: a private tmux server per session with a
// fixed-size pane, keys sent in, the pane read back as text, the bells it
// rang, and what a recording shell around the program saw of the terminal.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "support/patience.h"

namespace e2e {

// The pane as tmux shows it. Rows and columns count from 1; rows lose their
// trailing blanks.
struct PaneCapture {
  std::vector<std::string> rows;  // exactly the pane's height
  int cursorRow = 0;
  int cursorColumn = 0;
  bool cursorVisible = false;
  const std::string& row(int r) const { return rows.at(static_cast<std::size_t>(r - 1)); }
  // The first row that holds `text`, or 0.
  int rowWith(std::string_view text) const;
  // Every row between bars, one a line, for failure messages.
  std::string shown() const;
};

class TmuxSession {
 public:
  // Starts `command` under sh in a new private server: a pane of width x
  // height, TERM=`terminal` inside, a UTF-8 locale, no status line. The pane
  // stays after the command ends so that its screen can still be read. The
  // command finds the session's own directory, removed with it, as
  // $MKQ_TMUX_DIR.
  explicit TmuxSession(const std::string& command, int width = 80, int height = 25,
                       const std::string& terminal = "tmux-256color");
  ~TmuxSession();  // kills the server
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Types `text` literally.
  void type(const std::string& text);
  // Presses keys by tmux name: "Enter", "C-c", "Up", "F1"; several at once
  // arrive as one burst.
  void press(const std::string& keyName);
  void press(std::initializer_list<std::string> keyNames);

  PaneCapture capture() const;
  // Gives the pane a new size, as when the operator resizes the window.
  void resize(int width, int height);
  std::string title() const;
  // Waits until the pane shows `text` somewhere; false after `timeoutMs`.
  bool waitForText(const std::string& text, int timeoutMs = mkq::testing::kPatienceMs) const;
  // Waits until a row holds `text`: the row (from 1), or 0 after `timeoutMs`.
  int waitForRow(const std::string& text, int timeoutMs = mkq::testing::kPatienceMs) const;
  // Waits until the command has ended; false after `timeoutMs`.
  bool waitForExit(int timeoutMs = mkq::testing::kPatienceMs) const;
  // The command's exit status once it has ended, else -1.
  int exitStatus() const;

  // Waits until `count` typed bytes wait unread in the pane's terminal; false
  // after `timeoutMs`.
  bool waitForUnreadKeys(int count, int timeoutMs = mkq::testing::kPatienceMs) const;

  // The settings of the pane's terminal as `stty -g` prints them; sets them.
  std::string terminalSettings() const;
  void setTerminalSettings(const std::string& settings) const;
  // Writes bytes to the pane's terminal as a program in it would (a shell's
  // messages, say).
  void writeToTerminal(std::string_view bytes) const;

  // The bells the pane has been sent so far, counted in its output stream
  // once that has come through to the driver.
  int bells() const;

  // A file in the session's directory: its path; whether it is there; its
  // content once it is there (empty after `timeoutMs`). Writers must move
  // each file into place whole.
  std::string file(const std::string& name) const;
  bool hasFile(const std::string& name) const;
  std::string waitForFile(const std::string& name, int timeoutMs = mkq::testing::kPatienceMs) const;

 private:
  std::string tmux(const std::vector<std::string>& args) const;
  std::string paneTerminal() const;
  std::string dir_;
  std::string socket_;
};

// `command` (a program, its arguments and redirections) as the pane's
// foreground program, with a shell around it that records in the session's
// directory: the terminal's settings before it ("before") and after it
// ("after"), its pid ("pid"), the keys it left for the shell ("leftover")
// and, last, its exit status ("status", 128 + signal for a killed one). The
// shell then stays, so the pane never dies. No core files are written.
// `setUp` runs in that shell first (a trap, say).
std::string recording(const std::string& command, const std::string& setUp = "");

// What a recording found, each waited for.
int recordedStatus(const TmuxSession& session, int timeoutMs = mkq::testing::kPatienceMs);  // -1 on time-out
pid_t recordedPid(const TmuxSession& session);                                              // -1 on time-out

// Polls `done` until it holds; false after `timeoutMs`.
bool waitFor(const std::function<bool()>& done, int timeoutMs = mkq::testing::kPatienceMs);

}  // namespace e2e
