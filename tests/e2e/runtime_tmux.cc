/*
 * Runs a script in a detached tmux pane and drives it through short-lived tmux commands, each
 * started by tmux(), which hands back what the command printed. The constructor puts the script
 * and the server's socket into one fresh directory, and the destructor stops the server before
 * deleting that directory. Waits for text capture the pane again and again, while waits for files
 * watch the directory without asking tmux.
 */
#include "runtime_tmux.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

}  // namespace

TmuxPane::TmuxPane(const std::string& script) {
  char pattern[] = "/tmp/mkq-runtime-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("no temporary directory");
  dir_ = pattern;
  socket_ = dir_ + "/tmux.sock";
  std::ofstream(dir_ + "/run.sh") << script;
  // A known terminal type for the pane, set before the pane is made.
  tmux({"-f", "/dev/null", "start-server", ";", "set-option", "-g", "default-terminal", "screen",
        ";", "new-session", "-d", "-x", "80", "-y", "25", "sh " + dir_ + "/run.sh"});
}

TmuxPane::~TmuxPane() {
  tmux({"kill-server"});
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TmuxPane::tmux(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv{const_cast<char*>("tmux"), const_cast<char*>("-S"),
                            const_cast<char*>(socket_.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp("tmux", argv.data());
    _exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // Reading to the end comes before waitpid: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

std::vector<std::string> TmuxPane::rows() {
  std::istringstream text(tmux({"capture-pane", "-p"}));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    // For a blank row the search gives npos, and npos + 1 wraps to 0, which erases the whole row.
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  return lines;
}

int TmuxPane::waitForRow(std::string_view text, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The screen is looked at before the clock, so a time-out of 0 still checks once.
  do {
    std::vector<std::string> shown = rows();
    for (std::size_t i = 0; i < shown.size(); ++i)
      if (shown[i].find(text) != std::string::npos) return static_cast<int>(i);
    usleep(20000);
  } while (Clock::now() < deadline);
  return -1;
}

// With -l the text is sent literally; without it a word such as Enter would be pressed as a key.
void TmuxPane::type(std::string_view text) { tmux({"send-keys", "-l", std::string(text)}); }

void TmuxPane::press(const char* key) { tmux({"send-keys", key}); }

bool TmuxPane::hasFile(const char* name) const {
  return std::filesystem::exists(dir_ + "/" + name);
}

std::string TmuxPane::waitForFile(const char* name, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // A file that is already there is returned even with a time-out of 0.
  while (!hasFile(name)) {
    if (Clock::now() >= deadline) return "";
    usleep(20000);
  }
  return readFile(dir_ + "/" + name);
}

}  // namespace e2e
