#include "common/line_appender.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include <fcntl.h>

#include "common/unique_fd.h"
#include "common/write_all.h"

namespace mkq {

struct LineAppender::Shared {
  UniqueFd fd;
  std::atomic<int> openFd{-1};
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::function<std::string()>> lines;
  bool stopping = false;
  bool done = false;
  std::string givenUp;  // the writer's own until done
};

namespace {

// How long a reader of a FIFO (or a stalled disk) may take nothing before
// the file is given up.
constexpr int kStalledReaderMs = 1000;

// Each line goes out in one write where the file takes it whole, so that
// two runs appending to one file never mix within a line. Returns why the
// file has to be given up, or an empty text.
std::string writeLine(int fd, std::string_view line) {
  if (writeAll(fd, line, kStalledReaderMs)) return {};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return "its reader took nothing for a second";
  if (errno == 0) return "the file took nothing";
  return std::strerror(errno);
}

void writeLines(const std::shared_ptr<LineAppender::Shared>& shared) {
  std::unique_lock<std::mutex> guard(shared->lock);
  std::string givenUp;
  for (;;) {
    shared->changed.wait(guard, [&] { return shared->stopping || !shared->lines.empty(); });
    if (shared->lines.empty()) break;  // stopping, and everything is written
    auto format = std::move(shared->lines.front());
    shared->lines.pop_front();
    guard.unlock();
    // A file given up takes no more lines; the rest are only dropped.
    if (givenUp.empty()) givenUp = writeLine(shared->fd.get(), format());
    guard.lock();
  }
  shared->givenUp = givenUp;
  shared->done = true;
  shared->changed.notify_all();
}

}  // namespace

std::unique_ptr<LineAppender> LineAppender::open(const std::string& path) {
  // Not blocking: a FIFO nobody reads cannot be opened, instead of holding
  // the start of the run; nor can a reader that stops reading hold a write.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) return nullptr;
  return std::make_unique<LineAppender>(fd);
}

// Detached rather than joined: a write that blocks in the kernel (a disk
// that hangs) must not hold the end of the run past kFinishWaitSeconds.
LineAppender::LineAppender(int fd) : shared_(std::make_shared<Shared>()) {
  shared_->fd = UniqueFd(fd);
  shared_->openFd = fd;
  std::thread([shared = shared_] { writeLines(shared); }).detach();
}

LineAppender::~LineAppender() { finish(); }

void LineAppender::append(std::function<std::string()> format) {
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->stopping) return;
    shared_->lines.push_back(std::move(format));
  }
  shared_->changed.notify_one();
}

int LineAppender::fd() const { return shared_->openFd.load(); }

std::string LineAppender::finish() {
  if (finished_) return {};
  finished_ = true;
  shared_->openFd = -1;
  std::unique_lock<std::mutex> guard(shared_->lock);
  shared_->stopping = true;
  shared_->changed.notify_all();
  bool done = shared_->changed.wait_for(guard, std::chrono::seconds(kFinishWaitSeconds),
                                        [&] { return shared_->done; });
  std::string givenUp;
  if (done) {
    shared_->fd.reset();
    givenUp = shared_->givenUp;
  } else {
    givenUp = "the file took nothing for " + std::to_string(kFinishWaitSeconds) + " seconds";
  }
  return givenUp;
}

}  // namespace mkq
