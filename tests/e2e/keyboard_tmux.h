// A private tmux server with one 80x25 window running the program on a given
// port, for tests that type at the program's console and read its screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

class KeyboardTmux {
 public:
  // Starts `program port` in the window with TERM set to `term`.
  KeyboardTmux(const std::string& program, const std::string& port,
               const std::string& term = "screen");
  ~KeyboardTmux();
  KeyboardTmux(const KeyboardTmux&) = delete;
  KeyboardTmux& operator=(const KeyboardTmux&) = delete;

  // Characters typed as they stand.
  void type(std::string_view text);
  // Keys by tmux's names: "Home", "Left", "BSpace", "IC", "F1", "C-a" ...
  void press(const std::vector<std::string>& keys);
  // The 25 rows as the terminal shows them (UTF-8), trailing blanks cut.
  std::vector<std::string> screen();
  // Waits until some row holds `needle`; false on time-out.
  bool waitForText(std::string_view needle, int timeoutMs = 5000);
  // How many bells the program has rung so far.
  int bells();
  // The program's exit status once it has ended, or -1 after `timeoutMs`.
  int exitStatus(int timeoutMs = 10000);

 private:
  std::string tmux(const std::vector<std::string>& args);

  std::string dir_;
  std::string socket_;
};

}  // namespace e2e
