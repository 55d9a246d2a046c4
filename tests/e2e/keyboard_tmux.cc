/*
 * Runs a program in a window of its own tmux server and drives it through tmux commands. Keys,
 * screen captures and the shutdown all go through tmux(), which builds one quoted shell line on
 * the private socket. The bells and the exit status come instead from two files that the window's
 * shell and its output pipe write. Socket and files share one temporary directory, so the
 * constructor makes that first and the destructor removes it last.
 */
#include "keyboard_tmux.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

// Single quotes keep the shell from reading anything but the quote itself, so that one closes the
// string, adds an escaped quote and reopens: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A file that cannot be opened reads as empty, which exitStatus() takes for "not ended yet".
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

KeyboardTmux::KeyboardTmux(const std::string& program, const std::string& port,
                           const std::string& term) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/mkq-keyboard-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("no temporary directory");
  dir_ = pattern;
  socket_ = dir_ + "/tmux.sock";
  // The exit status is kept in a file; the window stays so the screen can be
  // read after the end.
  std::string command = "env TERM=" + quoted(term) + " " + quoted(program) + " " +
                        quoted(port) + "; echo $? > " + quoted(dir_ + "/status") +
                        "; sleep 60";
  // The empty configuration keeps the user's own tmux settings out.
  tmux({"-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "25", "-s", "k", command});
  // A captured screen shows no bells, so the raw output is kept for bells() to count.
  tmux({"pipe-pane", "-o", "-t", "k", "cat >> " + quoted(dir_ + "/output")});
}

KeyboardTmux::~KeyboardTmux() {
  tmux({"kill-server"});
  std::system(("rm -rf " + quoted(dir_)).c_str());
}

std::string KeyboardTmux::tmux(const std::vector<std::string>& args) {
  std::string line = "tmux -S " + quoted(socket_);
  for (const std::string& arg : args) line += " " + quoted(arg);
  line += " 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(line.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

void KeyboardTmux::type(std::string_view text) {
  // With -l the word Home is typed as four letters, not pressed as a key.
  tmux({"send-keys", "-t", "k", "-l", std::string(text)});
}

void KeyboardTmux::press(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"send-keys", "-t", "k"};
  args.insert(args.end(), keys.begin(), keys.end());
  tmux(args);
}

std::vector<std::string> KeyboardTmux::screen() {
  std::istringstream text(tmux({"capture-pane", "-p", "-t", "k"}));
  std::vector<std::string> rows;
  for (std::string row; std::getline(text, row);) {
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(row);
  }
  return rows;
}

bool KeyboardTmux::waitForText(std::string_view needle, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The screen is looked at once even with a time-out of 0.
  do {
    for (const std::string& row : screen())
      if (row.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

int KeyboardTmux::bells() {
  int count = 0;
  for (char c : readFile(dir_ + "/output")) count += c == '\a';
  return count;
}

int KeyboardTmux::exitStatus(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    std::string status = readFile(dir_ + "/status");
    // The shell creates the file before echo fills it, so an empty file still means waiting; atoi
    // stops at the newline.
    if (!status.empty()) return std::atoi(status.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

}  // namespace e2e
