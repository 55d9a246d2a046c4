/*
 * Drives a headless browser over two pipes, with JSON messages that each end in a zero byte.
 * Everything goes through call(), which sends a numbered command and reads until the answer with
 * that number comes; other messages met on the way go to note(), which keeps errors and warnings
 * as complaints. Opening a tab adds a session, and its index then directs scripts and screenshots
 * to it. Nothing reads the pipe between calls, so an event is noted only during a later call.
 * There is no lock: calls from two threads at once would take each other's answers.
 */
#include "support/headless_browser.h"

#include <fcntl.h>
#include <grp.h>
#include <nettle/base64.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace mkq::testing {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr uid_t kNobody = 65534;

// The macro gives an upper bound, and the decoder sets the true length. "TQ==" gets room for 3
// bytes and yields 1, so the string is cut at the end.
std::string base64Decoded(const std::string& text) {
  base64_decode_ctx context;
  base64_decode_init(&context);
  std::string bytes(BASE64_DECODE_LENGTH(text.size()), '\0');
  std::size_t length = bytes.size();
  if (!base64_decode_update(&context, &length, reinterpret_cast<std::uint8_t*>(bytes.data()), text.size(),
                            text.data()) ||
      !base64_decode_final(&context))
    throw std::runtime_error("browser: a screenshot that is no base64");
  bytes.resize(length);
  return bytes;
}

}  // namespace

bool HeadlessBrowser::installed() { return access(kPath, X_OK) == 0; }

HeadlessBrowser::HeadlessBrowser(const std::string& scratch, int width, int height)
    : scratch_(scratch), width_(width), height_(height) {
  // Sandboxed where it can be: as nobody when run as root (its sandbox
  // refuses root), else as the user. Where the sandbox cannot start (in a
  // chroot no user namespace can be made), without it, as the report
  // page's tests run it: the pages are the tests' own.
  const bool root = geteuid() == 0;
  // For a user other than root both tries run as that user and differ only in the sandbox.
  if (launch(root, true)) return;
  if (!launch(false, false)) throw std::runtime_error("browser: " + std::string(kPath) + " does not answer");
}

HeadlessBrowser::~HeadlessBrowser() { stop(); }

// True only once the browser has answered a command. A fork that succeeds proves little, since a
// failed exec shows up only as a closed pipe on the first call.
bool HeadlessBrowser::launch(bool asNobody, bool sandboxed) {
  // A home for each try: a browser that failed may leave its profile locked.
  const std::string home = scratch_ + (asNobody ? "/nobody" : sandboxed ? "/user" : "/unsandboxed");
  std::filesystem::create_directories(home);
  if (asNobody) {
    if (chown(scratch_.c_str(), kNobody, kNobody) != 0 || chown(home.c_str(), kNobody, kNobody) != 0)
      return false;
  }
  // Everything the child needs is made before the fork: this process has
  // other threads, so the child makes system calls only.
  std::vector<std::string> words = {
      kPath,
      "--headless",
      "--remote-debugging-pipe",
      "--disable-gpu",
      "--no-first-run",
      "--hide-scrollbars",
      "--user-data-dir=" + home + "/profile",
      "--window-size=" + std::to_string(width_) + "," + std::to_string(height_)};
  if (!sandboxed) words.push_back("--no-sandbox");
  words.push_back("about:blank");
  std::vector<std::string> settings = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                       "XDG_CACHE_HOME=" + home + "/cache", "PATH=/usr/bin:/bin"};
  // These arrays point into the strings of words and settings, so neither vector may change from
  // here until the exec.
  std::vector<char*> argv, envp;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (std::string& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  const int log = ::open((home + "/chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0 || (asNobody && fchown(log, kNobody, kNobody) != 0)) {
    if (log >= 0) close(log);
    return false;
  }
  int toBrowser[2], fromBrowser[2];
  if (pipe2(toBrowser, O_CLOEXEC) != 0) {
    close(log);
    return false;
  }
  if (pipe2(fromBrowser, O_CLOEXEC) != 0) {
    close(toBrowser[0]);
    close(toBrowser[1]);
    close(log);
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);  // its helpers in a group of their own, ended with it
    // Out of the way first, so that none of the three lands on another's
    // place: in a process with few descriptors open the log may be 3 or 4.
    const int in = fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10), out = fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
    const int errors = fcntl(log, F_DUPFD_CLOEXEC, 10);
    // The browser takes commands on descriptor 3 and answers on 4 when started with
    // --remote-debugging-pipe. dup2 leaves both open across the exec, while the copies from 10
    // upwards close by themselves.
    dup2(in, 3);
    dup2(out, 4);
    dup2(errors, 2);
    const int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // The user goes last: once root is given up, the process may no longer change its groups.
    if (asNobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
    execve(kPath, argv.data(), envp.data());
    _exit(127);
  }
  // The child's ends must be closed here. With a write end of the answer pipe still open in this
  // process, a browser that died would never show as end of file.
  close(toBrowser[0]);
  close(fromBrowser[1]);
  close(log);
  commands_ = UniqueFd(toBrowser[1]);
  answers_ = UniqueFd(fromBrowser[0]);
  if (pid_ < 0) return false;
  try {
    call("Browser.getVersion", json::object(), kBrowser, std::chrono::seconds(30));
    return true;
  } catch (const std::exception&) {
    // Reaps the failed child and resets the state, so that the constructor can launch again on the
    // same object.
    stop();
    return false;
  }
}

// Asks first, then closes the pipes, waits up to five seconds and only then kills. Without a child
// it does nothing, so the destructor may follow an earlier stop.
void HeadlessBrowser::stop() {
  if (pid_ <= 0) return;
  try {
    if (commands_) call("Browser.close", json::object(), kBrowser, std::chrono::seconds(5));
  } catch (const std::exception&) {
  }
  commands_.reset();
  answers_.reset();
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The negative number means the whole group: helpers can outlive a browser that has already been
  // reaped.
  kill(-pid_, SIGKILL);
  waitpid(pid_, &status, WNOHANG);
  pid_ = -1;
  // Session names and half-read messages belong to the browser that ended and would mislead the
  // next one.
  sessions_.clear();
  pending_.clear();
}

// Keeps uncaught exceptions and whatever has level or type "error" or "warning"; a plain
// console.log has type "log" and is dropped. Missing fields fall back to empty values instead of
// throwing.
void HeadlessBrowser::note(const json& message) {
  const std::string method = message.value("method", "");
  const json params = message.value("params", json::object());
  if (method == "Runtime.exceptionThrown") {
    complaints_.push_back("exception: " + params.value("exceptionDetails", json::object()).dump());
  } else if (method == "Log.entryAdded") {
    const json entry = params.value("entry", json::object());
    const std::string level = entry.value("level", "");
    if (level == "error" || level == "warning") complaints_.push_back(level + ": " + entry.value("text", ""));
  } else if (method == "Runtime.consoleAPICalled") {
    const std::string type = params.value("type", "");
    if (type == "error" || type == "warning") complaints_.push_back("console " + type + ": " + params.dump());
  }
}

// A write to the browser's pipe with SIGPIPE held off on this thread: a
// browser that ended (one that cannot start as nobody, say) is an error to
// the caller, which may try another way, not the end of the test process.
ssize_t HeadlessBrowser::writeToBrowser(const char* bytes, std::size_t size) {
  sigset_t brokenPipe, before;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, &before);
  const ssize_t n = write(commands_.get(), bytes, size);
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    // The failed write left a SIGPIPE pending on this thread. It has to be taken off before the
    // old mask returns, or it would be delivered then. The zero time-out makes this a look without
    // waiting.
    const timespec now{};
    while (sigtimedwait(&brokenPipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // The sigtimedwait that ends the loop sets errno itself, and the caller tests errno after a
  // failed write.
  errno = error;
  return n;
}

// The time limit covers the wait for the answer and starts once the command is written. Throws on
// a closed pipe, a time-out or an answer that carries an error.
json HeadlessBrowser::call(const std::string& method, json params, int tab, std::chrono::milliseconds wait) {
  const int id = nextId_++;
  json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (tab != kBrowser) {
    if (sessions_.empty()) throw std::logic_error("browser: no tab is open");
    // A negative tab means the one opened last; an index beyond the list throws from at().
    message["sessionId"] = tab < 0 ? sessions_.back() : sessions_.at(static_cast<std::size_t>(tab));
  }
  std::string bytes = message.dump();
  bytes += '\0';
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = writeToBrowser(bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("browser: the pipe to it is closed");
    sent += static_cast<std::size_t>(n);
  }
  const Clock::time_point until = Clock::now() + wait;
  while (true) {
    // One read can bring several messages or part of one. Whole ones are taken off the front, and
    // an unfinished tail stays in pending_ for the next read.
    for (std::size_t end; (end = pending_.find('\0')) != std::string::npos;) {
      // With exceptions turned off, bad JSON gives a discarded value, which is no object and is
      // skipped below.
      json answer = json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      if (!answer.is_object()) continue;
      // Events carry no id and read as 0 here. A late answer to a call that timed out has an older
      // number and lands in note() too, which ignores it for want of a method.
      if (answer.value("id", 0) != id) {
        note(answer);
        continue;
      }
      if (answer.contains("error"))
        throw std::runtime_error("browser: " + method + ": " + answer["error"].dump());
      return answer.value("result", json::object());
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) throw std::runtime_error("browser: no answer to " + method);
    pollfd watched{answers_.get(), POLLIN, 0};
    // On a time-out or an interrupted poll the loop works out the time left again, and throws once
    // none remains.
    if (poll(&watched, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[65536];
    ssize_t got = read(answers_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("browser: it ended");
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

// The tab starts blank so that the event reports are switched on before the page loads; otherwise
// errors raised during loading could be missed. Returns the tab's index, which stays valid until
// stop(), since sessions are only ever appended.
int HeadlessBrowser::open(const std::string& url) {
  json target = call("Target.createTarget", {{"url", "about:blank"}}, kBrowser);
  json attached =
      call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}}, kBrowser);
  sessions_.push_back(attached.at("sessionId").get<std::string>());
  call("Runtime.enable", json::object());
  call("Log.enable", json::object());
  call("Page.enable", json::object());
  call("Page.navigate", {{"url", url}});
  const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
  while (evaluate("document.readyState") != "complete") {
    if (Clock::now() > until) throw std::runtime_error("browser: " + url + " did not load");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return static_cast<int>(sessions_.size()) - 1;
}

// The value comes back as JSON rather than as a reference to an object in the page. A result
// without a value, such as undefined, becomes null; an exception in the script is thrown here.
json HeadlessBrowser::evaluate(const std::string& expression, int tab) {
  json result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, tab);
  if (result.contains("exceptionDetails"))
    throw std::runtime_error("browser: " + expression + ": " + result["exceptionDetails"].dump());
  return result.value("result", json::object()).value("value", json());
}

// Returns the raw bytes of a PNG file, which may contain zero bytes.
std::string HeadlessBrowser::screenshot(int tab) {
  json shot = call("Page.captureScreenshot", {{"format", "png"}}, tab);
  return base64Decoded(shot.at("data").get<std::string>());
}

}  // namespace mkq::testing
