// A program run inside tmux, a real terminal emulator, for whole-program
// tests of what the operator sees: a private tmux server per session with a
// fixed-size pane, keys sent in, the pane read back as text.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace e2e {

// The pane as tmux shows it. Rows and columns count from 1; rows lose their
// trailing blanks.
struct PaneCapture {
  std::vector<std::string> rows;  // exactly the pane's height
  int cursorRow = 0;
  int cursorColumn = 0;
  bool cursorVisible = false;
  const std::string& row(int r) const { return rows.at(static_cast<std::size_t>(r - 1)); }
};

class TmuxSession {
 public:
  // Starts `command` under sh in a new private server: a pane of width x
  // height, TERM=tmux-256color inside, a UTF-8 locale, no status line. The
  // pane stays after the command ends so that its screen can still be read.
  explicit TmuxSession(const std::string& command, int width = 80, int height = 25);
  ~TmuxSession();  // kills the server
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Types `text` literally.
  void type(const std::string& text);
  // Presses keys by tmux name: "Enter", "C-c", "Up", "F1".
  void press(const std::string& keyName);

  PaneCapture capture() const;
  std::string title() const;
  // Waits until the pane shows `text` somewhere; false after `timeoutMs`.
  bool waitForText(const std::string& text, int timeoutMs = 5000) const;
  // Waits until the command has ended; false after `timeoutMs`.
  bool waitForExit(int timeoutMs = 10000) const;
  // The command's exit status once it has ended, else -1.
  int exitStatus() const;

 private:
  std::string tmux(const std::vector<std::string>& args) const;
  std::string socket_;
  std::string config_;
};

// Polls `done` until it holds; false after `timeoutMs`.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 5000);

}  // namespace e2e
