// A private tmux server with one 80 x 25 pane that runs a shell script: the
// program on a real terminal, where both standard streams are the console.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

class TmuxPane {
 public:
  // Runs `script` with sh in the pane, as dir()/run.sh: the script finds
  // its directory, fresh and removed at the end, as $(dirname "$0").
  explicit TmuxPane(const std::string& script);
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  const std::string& dir() const { return dir_; }
  // The pane's rows as shown, trailing blanks removed.
  std::vector<std::string> rows();
  // Waits until a row holds `text`; its index, or -1 on time-out.
  int waitForRow(std::string_view text, int timeoutMs = 10000);
  // Types the bytes as keys.
  void type(std::string_view text);
  // Presses a key by its tmux name ("C-c", "Enter").
  void press(const char* key);
  // The content of a file the script put into dir() (it moves each file
  // into place whole), once it is there; empty on time-out.
  std::string waitForFile(const char* name, int timeoutMs = 10000);
  bool hasFile(const char* name) const;

 private:
  std::string tmux(const std::vector<std::string>& args);

  std::string dir_;
  std::string socket_;
};

}  // namespace e2e
