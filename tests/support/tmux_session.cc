/*
 * Runs a command in the pane of a private tmux server, so that a test can type into it, read its
 * screen and wait for what it does. Requests go through short-lived tmux clients that name a
 * socket in the session's own temporary directory; a few methods open the pane's terminal device
 * directly. Waiting is done by polling. The script from recording() runs inside the pane and
 * leaves its files in the same directory, where waitForFile() finds them.
 */
#include "support/tmux_session.h"

#include "support/scratch_home.h"
#include "support/text_files.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

using mkq::testing::contentOf;

// A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Where a command's standard output goes. The command that starts the
// server gets no pipe: the server would keep it open.
enum class Output { captured, discarded };

// Runs argv without a shell and returns its standard output, if captured.
std::string runCapturing(const std::vector<std::string>& args, Output output = Output::captured) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy made on its standard
  // output does not carry the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output == Output::captured)
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", 0, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The result is an error number, not -1 with errno. When it is not 0 there is no child to read
  // from or wait for, and the text stays empty.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char chunk[4096];
  // Reads to the end of the stream before waiting for the child, which would otherwise block on a
  // full pipe and never exit. The end only comes because the parent's own write end is already
  // closed.
  for (ssize_t n; rc == 0 && (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return text;
}

}  // namespace

// The condition is tried before the clock is looked at, so it runs at least once even with a
// timeout of 0.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

int PaneCapture::rowWith(std::string_view text) const {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].find(text) != std::string::npos) return static_cast<int>(i) + 1;
  return 0;
}

std::string PaneCapture::shown() const {
  std::string all;
  for (const std::string& r : rows) all += "|" + r + "\n";
  return all;
}

TmuxSession::TmuxSession(const std::string& command, int width, int height, const std::string& terminal) {
  mkq::testing::requireScratchHome();
  char pattern[] = "/tmp/mkq-tmux-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("no temporary directory");
  dir_ = pattern;
  socket_ = file("tmux.sock");
  // The temporary stream closes at the end of this statement, so the file is complete before tmux
  // reads it. waitForExit() and exitStatus() need remain-on-exit: without it the pane would vanish
  // with its command.
  std::ofstream(file("tmux.conf")) << "set -g default-terminal " << terminal
                                   << "\n"
                                      // The pane's command in one shell whatever the
                                      // user's login shell is (fish or csh would not
                                      // read it, and shells differ in what they say
                                      // of a child a signal killed).
                                      "set -g default-shell /bin/sh\n"
                                      "set -g status off\n"
                                      "set -g remain-on-exit on\n"
                                      "set -g history-limit 1000\n";
  std::vector<std::string> start{"tmux",        "-u",
                                 "-S",          socket_,
                                 "-f",          file("tmux.conf"),
                                 "new-session", "-d",
                                 "-x",          std::to_string(width),
                                 "-y",          std::to_string(height),
                                 "-e",          "LC_ALL=C.UTF-8",
                                 "-e",          "LANG=C.UTF-8",
                                 "-e",          "MKQ_TMUX_DIR=" + dir_,
                                 command};
  // The server started here inherits this client's output and outlives it; with a captured pipe
  // the read would not end until the server did.
  runCapturing(start, Output::discarded);
  // Everything the pane is sent from here on, for counting bells.
  tmux({"pipe-pane", "-o", "-t", "0", "cat >> " + quoted(file("output"))});
}

TmuxSession::~TmuxSession() {
  // Has to come before the directory is removed, as the client reaches the server through the
  // socket in it.
  tmux({"kill-server"});
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TmuxSession::tmux(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"tmux", "-u", "-S", socket_};
  all.insert(all.end(), args.begin(), args.end());
  return runCapturing(all);
}

// With -l the text is sent letter by letter, so "Enter" is five characters here but the Enter key
// in press().
void TmuxSession::type(const std::string& text) { tmux({"send-keys", "-t", "0", "-l", text}); }

void TmuxSession::press(const std::string& keyName) { tmux({"send-keys", "-t", "0", keyName}); }

void TmuxSession::press(std::initializer_list<std::string> keyNames) {
  std::vector<std::string> args{"send-keys", "-t", "0"};
  args.insert(args.end(), keyNames.begin(), keyNames.end());
  tmux(args);
}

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
  // tmux counts the cursor's place from 0, the rows here count from 1 as in rowWith(): "24 0 5 1"
  // becomes row 1, column 6, visible.
  state >> height >> pane.cursorRow >> pane.cursorColumn >> pane.cursorVisible;
  ++pane.cursorRow;
  ++pane.cursorColumn;
  // Gives one entry for each row of the pane, empty ones at the end included; without an answer
  // from tmux the height is 0 and no rows remain.
  pane.rows.resize(static_cast<std::size_t>(height));
  return pane;
}

void TmuxSession::resize(int width, int height) {
  tmux({"resize-window", "-t", "0", "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::string TmuxSession::title() const {
  std::string t = tmux({"display-message", "-p", "-t", "0", "#{pane_title}"});
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

bool TmuxSession::waitForText(const std::string& text, int timeoutMs) const {
  return waitFor(
      [&] {
        // The screen comes as one line per row, so a text that wraps onto the next row is not
        // found.
        return tmux({"capture-pane", "-p", "-t", "0"}).find(text) != std::string::npos;
      },
      timeoutMs);
}

int TmuxSession::waitForRow(const std::string& text, int timeoutMs) const {
  int row = 0;
  // The assignment keeps the row of the last capture, which is 0 if the time ran out.
  waitFor([&] { return (row = capture().rowWith(text)) != 0; }, timeoutMs);
  return row;
}

bool TmuxSession::waitForExit(int timeoutMs) const {
  return waitFor(
      [&] {
        return tmux({"display-message", "-p", "-t", "0", "#{pane_dead}"}).substr(0, 1) == "1";
      },
      timeoutMs);
}

int TmuxSession::exitStatus() const {
  std::string dead = tmux({"display-message", "-p", "-t", "0", "#{pane_dead} #{pane_dead_status}"});
  if (dead.substr(0, 1) != "1") return -1;
  return std::stoi(dead.substr(2));
}

std::string TmuxSession::paneTerminal() const {
  std::string tty = tmux({"display-message", "-p", "-t", "0", "#{pane_tty}"});
  if (!tty.empty() && tty.back() == '\n') tty.pop_back();
  return tty;
}

std::string TmuxSession::terminalSettings() const {
  return runCapturing({"stty", "-g", "-F", paneTerminal()});
}

void TmuxSession::setTerminalSettings(const std::string& settings) const {
  // No shell strips the newline that terminalSettings() returns, and stty would get it as part of
  // its argument.
  std::string plain = settings;
  while (!plain.empty() && plain.back() == '\n') plain.pop_back();
  runCapturing({"stty", "-F", paneTerminal(), plain});
}

void TmuxSession::writeToTerminal(std::string_view bytes) const {
  // Bytes written to this side of the terminal show up on the pane as if the program had printed
  // them; they are not input to it.
  int fd = ::open(paneTerminal().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

bool TmuxSession::waitForUnreadKeys(int count, int timeoutMs) const {
  std::string tty = paneTerminal();
  int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool queued = waitFor(
      [&] {
        // Only asks how much input is queued and reads none of it, so the program still gets its
        // keys. The count is in bytes: an arrow key sent as an escape sequence is three.
        int unread = 0;
        return ioctl(fd, FIONREAD, &unread) == 0 && unread >= count;
      },
      timeoutMs);
  ::close(fd);
  return queued;
}

int TmuxSession::bells() const {
  // The stream reaches the file through a pipe and a cat, a step behind the
  // screen: the count is taken once the file has stopped growing.
  std::string output = contentOf(file("output"));
  // Takes three looks in a row without growth, 30 ms apart; any growth starts the count again.
  // Comparing sizes is enough, since cat only appends.
  for (int settled = 0; settled < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::string now = contentOf(file("output"));
    settled = now.size() == output.size() ? settled + 1 : 0;
    output = std::move(now);
  }
  int count = 0;
  for (char c : output) count += c == '\a';
  return count;
}

std::string TmuxSession::file(const std::string& name) const { return dir_ + "/" + name; }

bool TmuxSession::hasFile(const std::string& name) const { return std::filesystem::exists(file(name)); }

std::string TmuxSession::waitForFile(const std::string& name, int timeoutMs) const {
  // A timeout and an empty file both give an empty text.
  if (!waitFor([&] { return hasFile(name); }, timeoutMs)) return "";
  return contentOf(file(name));
}

// Builds the script to pass as a session's command. The inner sh writes its own pid and then execs
// the command, which therefore runs under that pid. The status must be saved directly after it,
// before another command replaces $?. With min 0 time 3 a read gives up after 0.3 seconds without
// input, so cat ends by itself and leftover holds the keys the command did not read. The final
// sleep keeps the pane alive, so wait for the status file, not for waitForExit().
std::string recording(const std::string& command, const std::string& setUp) {
  // Each file is written aside and moved into place, so a reader never sees
  // half of one; the status goes last, so that once it is there all are.
  return "D=\"$MKQ_TMUX_DIR\"\n" + setUp +
         "\n"
         "put() { cat > \"$D/$1.new\"; mv \"$D/$1.new\" \"$D/$1\"; }\n"
         "ulimit -c 0\n"
         "stty -g | put before\n"
         "sh -c 'echo $$ > \"$1/pid.new\"; mv \"$1/pid.new\" \"$1/pid\"; shift; exec \"$@\"' sh \"$D\" " +
         command + "\n" +
         "status=$?\n"
         "stty -g | put after\n"
         "stty -icanon min 0 time 3; cat | put leftover; stty \"$(cat \"$D/after\")\"\n"
         "echo $status | put status\n"
         "exec sleep 600\n";
}

int recordedStatus(const TmuxSession& session, int timeoutMs) {
  // The shell reports a command killed by a signal as 128 plus its number, so signal 9 reads as
  // 137; -1 means that no status came in time.
  std::string status = session.waitForFile("status", timeoutMs);
  return status.empty() ? -1 : std::stoi(status);
}

pid_t recordedPid(const TmuxSession& session) {
  std::string pid = session.waitForFile("pid");
  return pid.empty() ? -1 : static_cast<pid_t>(std::stoi(pid));
}

}  // namespace e2e
