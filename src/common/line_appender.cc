#include "common/line_appender.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/memory_reserve.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace mkq {
namespace {

// A count that threads, and a signal handler, can sleep on until it moves;
// moving it costs a system call only while someone sleeps.
class Progress {
 public:
  std::uint32_t seen() const { return count_.load(); }
  void bump() noexcept {
    count_.fetch_add(1);
    if (sleepers_.load() > 0) futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
  }
  // Until the count is no longer `seen`, `ms` have passed or a signal came.
  void waitFor(std::uint32_t seen, long ms) noexcept {
    timespec timeout{ms / 1000, (ms % 1000) * 1'000'000};
    sleepers_.fetch_add(1);
    futex(FUTEX_WAIT_PRIVATE, seen, &timeout);
    sleepers_.fetch_sub(1);
  }

 private:
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  void futex(int operation, std::uint32_t value, const timespec* timeout) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), operation, value, timeout, nullptr, 0);
  }
  std::atomic<std::uint32_t> count_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

// Every signal that can come from outside the thread: all but a thread's
// own faults, which must still strike where they happen.
const sigset_t& outsideSignals() {
  static const sigset_t set = [] {
    sigset_t all;
    sigfillset(&all);
    for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, own);
    return all;
  }();
  return set;
}

// Holds the outside signals off for a scope. Around the queue's lock, so
// that a signal handler waiting for the writer (the cycle log's last line)
// never interrupted the thread the writer then waits for.
class SignalsHeld {
 public:
  SignalsHeld() { pthread_sigmask(SIG_BLOCK, &outsideSignals(), &old_); }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_{};
};

long long monotonicMs() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

struct LineAppender::Shared {
  UniqueFd fd;
  std::atomic<int> openFd{-1};  // for a signal's last line; -1 once finish() has begun
  std::mutex lock;
  std::condition_variable changed;
  struct Line {
    std::function<std::string()> format;
    std::size_t room = 0;
  };
  std::deque<Line> lines;  // under lock
  bool stopping = false;   // under lock
  std::string givenUp;     // the writer's own until done; under lock
  // Counted as lines are handed over (under lock) and as the writer is done
  // with them, written or dropped; both in the order of the queue.
  std::atomic<std::uint32_t> queued{0};
  std::atomic<std::uint32_t> settled{0};
  Progress progress;                 // moves with `settled` and `done`
  std::atomic<bool> writing{false};  // the writer's thread runs
  std::atomic<bool> done{false};     // and has ended
  std::atomic<pid_t> writerThread{0};
  std::atomic<bool> sealed{false};                // a signal's last line is on its way: no more lines
  std::atomic<bool> gaveUp{false};                // the file takes no more lines
  std::atomic<bool> lineEndOwed{false};           // the file did not end in one when it was opened
  std::function<void(std::string_view)> written;  // set before the writer starts, then only read
};

namespace {

// How long a reader of a FIFO (or a stalled disk) may take nothing before
// the file is given up.
constexpr int kStalledReaderMs = 1000;

// Why a file is given up: texts with static storage, so that saying it
// needs no memory, and a short one, so that the text kept for finish()
// has room for it already.
constexpr const char* kNoMemoryForALine = "no memory was left for a line";
constexpr const char* kLineNotMade = "a line could not be made";
constexpr std::size_t kMostReasonBytes = 128;

// Each line goes out in one write where the file takes it whole, so that
// two runs appending to one file never mix within a line. Returns why the
// file has to be given up, or nullptr. Once written, the line goes to
// whoever follows the file; what they do with it never reaches the writer.
const char* writeLine(LineAppender::Shared& shared, std::string& line) {
  auto notWritten = [] {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return "its reader took nothing for a second";
    if (errno == 0) return "the file took nothing";
    return static_cast<const char*>(std::strerror(errno));
  };
  bool joined = false;
  if (shared.lineEndOwed.exchange(false)) {
    try {
      line.insert(line.begin(), '\n');
      joined = true;
    } catch (const std::bad_alloc&) {
      // No room to join them: the line end goes out on its own.
      if (!writeAll(shared.fd.get(), "\n", kStalledReaderMs)) return notWritten();
    }
  }
  if (!writeAll(shared.fd.get(), line, kStalledReaderMs)) return notWritten();
  if (shared.written) {
    try {
      shared.written(std::string_view(line).substr(joined ? 1 : 0));
    } catch (...) {
      // The follower keeps its own account of what it missed.
    }
  }
  return nullptr;
}

// A line made and written; why the file has to be given up, or nullptr.
// Whatever making it throws stays here: a writer's thread that let an
// exception out would end the program. The room is held while the line is
// made, so that a shortage met on the way (where the JSON library frees
// its trees, it needs memory to do so and cannot throw) ends only the line.
const char* formatAndWrite(LineAppender::Shared& shared, const LineAppender::Shared::Line& queued) noexcept {
  std::string line;
  {
    MemoryReserve reserve(queued.room);
    if (!reserve.held()) return kNoMemoryForALine;
    try {
      line = queued.format();
    } catch (const std::bad_alloc&) {
      return kNoMemoryForALine;
    } catch (...) {
      return kLineNotMade;
    }
  }
  return writeLine(shared, line);
}

// The writer's thread. The outside signals stay held off here for good (it
// is started with them held): a signal that ends the run is handled on a
// thread the writer never waits for, and SIGXFSZ from a write beyond the
// file-size limit only makes the write fail (EFBIG), so the file is given up
// like a full one instead of ending the run.
void writeLines(const std::shared_ptr<LineAppender::Shared>& shared) noexcept {
  shared->writerThread = ::gettid();
  std::unique_lock<std::mutex> guard(shared->lock);
  const char* givenUp = nullptr;
  for (;;) {
    shared->changed.wait(guard, [&] { return shared->stopping || !shared->lines.empty(); });
    if (shared->lines.empty()) break;  // stopping, and everything is written
    LineAppender::Shared::Line queued = std::move(shared->lines.front());
    shared->lines.pop_front();
    guard.unlock();
    // A file given up takes no more lines; the rest are only dropped.
    if (!givenUp) {
      givenUp = formatAndWrite(*shared, queued);
      if (givenUp) shared->gaveUp = true;
    }
    queued.format = nullptr;  // what it held goes before the line counts as done
    shared->settled.fetch_add(1);
    shared->progress.bump();
    guard.lock();
  }
  if (givenUp) shared->givenUp.assign(givenUp, ::strnlen(givenUp, kMostReasonBytes));
  guard.unlock();
  shared->done = true;
  shared->progress.bump();
}

// Whether the file still ends without a line end: only a regular file that
// holds something can, and only one that can be read tells.
bool endsWithoutLineEnd(const std::string& path, const struct stat& opened) {
  if (!S_ISREG(opened.st_mode) || opened.st_size == 0) return false;
  UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat read {};
  if (!reader || ::fstat(reader.get(), &read) != 0 || read.st_dev != opened.st_dev ||
      read.st_ino != opened.st_ino)
    return false;
  char last = '\n';
  return ::pread(reader.get(), &last, 1, read.st_size - 1) == 1 && last != '\n';
}

}  // namespace

std::unique_ptr<LineAppender> LineAppender::open(const std::string& path) {
  // Not blocking: a FIFO nobody reads cannot be opened, instead of holding
  // the start of the run; nor can a reader that stops reading hold a write.
  // Created only where nothing is, so that it is known whether this open
  // made the file.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool created = false;
  int fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    created = fd >= 0;
    // Made meanwhile, or a link to a file not there yet: opened, or made,
    // as the name says, but not counted as made here.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags | O_CREAT, 0644);
  }
  if (fd < 0) return nullptr;
  auto file = std::make_unique<LineAppender>(fd);
  if (created) file->path_ = path;
  file->shared_->lineEndOwed = !created && endsWithoutLineEnd(path, file->opened_);
  return file;
}

LineAppender::LineAppender(int fd) : shared_(std::make_shared<Shared>()) {
  shared_->givenUp.reserve(kMostReasonBytes);
  shared_->fd = UniqueFd(fd);
  shared_->openFd = fd;
  ::fstat(fd, &opened_);
}

LineAppender::~LineAppender() { finish(); }

// Detached rather than joined: a write that blocks in the kernel (a disk
// that hangs) must not hold the end of the run past kFinishWaitSeconds.
bool LineAppender::start() {
  started_ = true;  // a run begins on this file: it stays, whatever follows
  int error = 0;
  {
    SignalsHeld held;  // and so does the new thread, for good
    try {
      std::thread([shared = shared_] { writeLines(shared); }).detach();
    } catch (const std::system_error& failed) {
      error = failed.code().value();
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
    }
  }
  if (error != 0) {
    errno = error;
    return false;
  }
  shared_->writing = true;
  return true;
}

void LineAppender::onWritten(std::function<void(std::string_view line)> written) {
  shared_->written = std::move(written);
}

void LineAppender::append(std::function<std::string()> format, std::size_t room) {
  {
    SignalsHeld held;
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->stopping || shared_->sealed) return;
    if (!shared_->writing) {
      // No thread: the line goes out here and now.
      if (!shared_->givenUp.empty()) return;
      const char* givenUp = formatAndWrite(*shared_, Shared::Line{std::move(format), room});
      if (!givenUp) return;
      shared_->givenUp.assign(givenUp, ::strnlen(givenUp, kMostReasonBytes));
      shared_->gaveUp = true;
      // A write beyond the file-size limit left SIGXFSZ waiting for this
      // thread; taken here, it cannot end the run once signals are let in.
      sigset_t fileSize;
      sigemptyset(&fileSize);
      sigaddset(&fileSize, SIGXFSZ);
      timespec now{};
      sigtimedwait(&fileSize, nullptr, &now);
      return;
    }
    shared_->lines.push_back(Shared::Line{std::move(format), room});
    shared_->queued.fetch_add(1);
    shared_->changed.notify_one();
  }
}

std::string LineAppender::finish() {
  if (finished_) return {};
  finished_ = true;
  shared_->openFd = -1;
  {
    SignalsHeld held;
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->stopping = true;
    shared_->changed.notify_all();
  }
  if (shared_->writing) {
    const long long deadline = monotonicMs() + kFinishWaitSeconds * 1000LL;
    for (;;) {
      std::uint32_t seen = shared_->progress.seen();
      if (shared_->done) break;
      long long left = deadline - monotonicMs();
      if (left <= 0) return "the file took nothing for " + std::to_string(kFinishWaitSeconds) + " seconds";
      shared_->progress.waitFor(seen, static_cast<long>(left));
    }
  } else if (!started_ && !path_.empty()) {
    // Made by this open for a run that never began, and still empty.
    struct stat now {
    }, named{};
    if (::fstat(shared_->fd.get(), &now) == 0 && now.st_size == 0 && ::stat(path_.c_str(), &named) == 0 &&
        named.st_dev == now.st_dev && named.st_ino == now.st_ino)
      ::unlink(path_.c_str());
  }
  shared_->fd.reset();
  std::lock_guard<std::mutex> guard(shared_->lock);
  return shared_->givenUp;
}

void LineAppender::writeLastNow(Shared* shared, std::string_view line) noexcept {
  if (shared == nullptr) return;
  shared->sealed = true;
  // The writer's own crash cannot wait for the writer.
  if (shared->writing && !shared->done && ::gettid() != shared->writerThread) {
    const std::uint32_t target = shared->queued.load();
    const long long deadline = monotonicMs() + kSignalWaitMs;
    for (;;) {
      std::uint32_t seen = shared->progress.seen();
      if (static_cast<std::int32_t>(shared->settled.load() - target) >= 0 || shared->done) break;
      long long left = deadline - monotonicMs();
      if (left <= 0) return;  // the file takes nothing: nor does it take this
      shared->progress.waitFor(seen, static_cast<long>(left));
    }
  }
  int fd = shared->openFd.load();
  if (line.empty() || fd < 0 || shared->gaveUp) return;
  // Never waits: a reader that takes nothing at the moment loses the line.
  if (shared->lineEndOwed.exchange(false)) writeAll(fd, "\n", 0);
  writeAll(fd, line, 0);
}

}  // namespace mkq
