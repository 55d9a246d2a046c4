/*
 * Drives a private tmux server so that a test can run a command in a real terminal and look at its
 * screen. Each action or question is a separate run of the tmux client, started without a shell
 * and tied to the session by its socket path. The constructor starts the server, the waiting
 * methods poll it by asking again and again, and the destructor ends it.
 */
#include "tmux_session.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {
namespace {

// The process id keeps test processes running side by side apart, the counter the sessions within
// one process: process 4321 gets names ending in 4321-0, then 4321-1.
std::string uniqueName() {
  static std::atomic<int> counter{0};
  return "/tmp/mkq-tmux-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Runs argv without a shell and returns its standard output. The command
// that starts the server gets no pipe: the server would keep it open.
std::string runCapturing(const std::vector<std::string>& args, bool capture = true) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the started program; only the copy that dup2 makes
  // as its standard output stays open there.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture)
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", 0, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end has to be closed before this loop, or read would never report the end.
  // Without capture no writer is left once the client runs, so the text stays empty and waitpid
  // does the waiting. A failed spawn skips both and also gives an empty text.
  std::string text;
  char chunk[4096];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return text;
}

}  // namespace

// The condition is tested before the deadline, so it runs at least once even with a timeout of 0.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

// The configuration's name is built from socket_, which must therefore be initialized first.
// remain-on-exit keeps the pane after its command ends, so its last screen and exit status can
// still be read.
TmuxSession::TmuxSession(const std::string& command, int width, int height)
    : socket_(uniqueName()), config_(socket_ + ".conf") {
  std::ofstream(config_) << "set -g default-terminal tmux-256color\n"
                            "set -g status off\n"
                            "set -g remain-on-exit on\n"
                            "set -g history-limit 1000\n";
  std::vector<std::string> start{"tmux", "-u", "-S", socket_, "-f", config_, "new-session", "-d", "-x", std::to_string(width), "-y",
        std::to_string(height), "-e", "LC_ALL=C.UTF-8", "-e", "LANG=C.UTF-8", command};
  runCapturing(start, false);
}

TmuxSession::~TmuxSession() {
  // The client reaches the server through the socket, so this comes before the files are removed.
  tmux({"kill-server"});
  std::remove(config_.c_str());
  std::remove(socket_.c_str());
}

std::string TmuxSession::tmux(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"tmux", "-u", "-S", socket_};
  all.insert(all.end(), args.begin(), args.end());
  return runCapturing(all);
}

// With -l the text goes in literally: "Enter" is typed as five letters here, but is the key in
// press().
void TmuxSession::type(const std::string& text) { tmux({"send-keys", "-t", "0", "-l", text}); }

void TmuxSession::press(const std::string& keyName) { tmux({"send-keys", "-t", "0", keyName}); }

PaneCapture TmuxSession::capture() const {
  PaneCapture pane;
  std::istringstream lines(tmux({"capture-pane", "-p", "-t", "0"}));
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    pane.rows.push_back(line);
  }
  std::istringstream state(
      tmux({"display-message", "-p", "-t", "0", "#{pane_height} #{cursor_y} #{cursor_x} #{cursor_flag}"}));
  int height = 0;
  state >> height >> pane.cursorRow >> pane.cursorColumn >> pane.cursorVisible;
  // tmux counts the cursor from 0, the tests from 1: cursor_y 2 becomes row 3.
  ++pane.cursorRow;
  ++pane.cursorColumn;
  pane.rows.resize(static_cast<std::size_t>(height));
  return pane;
}

std::string TmuxSession::title() const {
  std::string t = tmux({"display-message", "-p", "-t", "0", "#{pane_title}"});
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// Rows are separated by newlines in the searched output, so a text that wraps onto the next row is
// not found.
bool TmuxSession::waitForText(const std::string& text, int timeoutMs) const {
  return waitFor([&] {
    return tmux({"capture-pane", "-p", "-t", "0"}).find(text) != std::string::npos;
  }, timeoutMs);
}

bool TmuxSession::waitForExit(int timeoutMs) const {
  return waitFor([&] {
    return tmux({"display-message", "-p", "-t", "0", "#{pane_dead}"}).substr(0, 1) == "1";
  }, timeoutMs);
}

// A dead pane answers "1 0" for status 0, so the number starts at index 2; a running one gives -1.
int TmuxSession::exitStatus() const {
  std::string dead = tmux({"display-message", "-p", "-t", "0", "#{pane_dead} #{pane_dead_status}"});
  if (dead.substr(0, 1) != "1") return -1;
  return std::stoi(dead.substr(2));
}

}  // namespace e2e
