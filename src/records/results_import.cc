#include "records/results_import.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "records/results_log_object.h"

namespace mkq::results {
namespace {

// How often a transaction that lost a deadlock to another writer is tried
// again before the store counts as failing.
constexpr int kConflictTries = 8;

// A log's lines, read through a buffer of its own, with the error that
// stopped the reading kept apart from the log's end.
class LogLines {
 public:
  explicit LogLines(const std::string& path) {
    fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot open the log " + path);
    struct stat status {};
    if (::fstat(fd_.get(), &status) == 0 && S_ISDIR(status.st_mode))
      throw std::system_error(EISDIR, std::generic_category(), "cannot read the log " + path);
    path_ = path;
  }

  // Bytes of the lines returned so far, their LFs with them.
  std::uint64_t consumed() const { return consumed_; }

  // The next line without its LF; `ended` false for a last line that has none.
  bool next(std::string& line, bool& ended) {
    const bool got = take(line, ended);
    if (got) consumed_ += line.size() + (ended ? 1 : 0);
    return got;
  }

 private:
  bool take(std::string& line, bool& ended) {
    line.clear();
    for (;;) {
      if (at_ == filled_) {
        if (!fill()) {
          ended = false;
          return !line.empty();
        }
      }
      const char* start = buffer_.data() + at_;
      const char* end = buffer_.data() + filled_;
      const char* newline =
          static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
      if (newline != nullptr) {
        line.append(start, newline);
        at_ += static_cast<std::size_t>(newline - start) + 1;
        ended = true;
        return true;
      }
      line.append(start, end);
      at_ = filled_;
    }
  }

  bool fill() {
    for (;;) {
      ssize_t count = ::read(fd_.get(), buffer_.data(), buffer_.size());
      if (count > 0) {
        at_ = 0;
        filled_ = static_cast<std::size_t>(count);
        return true;
      }
      if (count == 0) return false;
      if (errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "cannot read the log " + path_);
    }
  }

  UniqueFd fd_;
  std::string path_;
  std::array<char, std::size_t{256} * 1024> buffer_{};
  std::size_t at_ = 0, filled_ = 0;
  std::uint64_t consumed_ = 0;
};

}  // namespace

std::int64_t storeObjects(ResultsStore& store, const std::vector<StoreObject>& objects) {
  for (int attempt = 1;; ++attempt) {
    try {
      std::vector<std::int64_t> added(objects.size(), 0);
      store.begin();
      for (std::size_t i = 0; i < objects.size(); ++i) store.put(objects[i], &added[i]);
      store.commit();
      std::int64_t count = 0;
      for (std::int64_t one : added) count += one > 0 ? 1 : 0;
      return count;
    } catch (const StoreError& error) {
      store.rollback();
      if (error.trouble() != StoreTrouble::conflict || attempt == kConflictTries) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    }
  }
}

ImportFigures importLog(ResultsStore& store, const std::string& path, const ProblemSink& problem,
                        const ImportBounds& bounds) {
  LogLines lines(path);
  LogObjectReader reader;
  ImportFigures figures;
  std::vector<StoreObject> pending;
  pending.reserve(bounds.batch);
  std::string line;
  bool ended = true;
  std::size_t number = 0;
  // What has been read and stored: the bytes up to the line before the
  // objects that wait for the next transaction.
  std::uint64_t read = 0;
  while (read < bounds.upTo && lines.next(line, ended)) {
    ++number;
    StoreObject object;
    try {
      switch (reader.readLine(line, ended, object)) {
        case LogObjectReader::Outcome::stored:
          ++figures.objects;
          pending.push_back(std::move(object));
          break;
        case LogObjectReader::Outcome::dialogue:
          ++figures.dialogue;
          break;
        case LogObjectReader::Outcome::blank:
        case LogObjectReader::Outcome::leftOut:
          break;
      }
    } catch (const BadLogObject& bad) {
      ++figures.problems;
      problem("line " + std::to_string(number) + ": " + bad.what());
    }
    read = lines.consumed();
    if (pending.size() >= bounds.batch) {
      figures.added += storeObjects(store, pending);
      pending.clear();
      figures.bytes = read;
      if (bounds.stop != nullptr && bounds.stop->load()) {
        figures.stopped = true;
        return figures;
      }
    }
  }
  if (!pending.empty()) figures.added += storeObjects(store, pending);
  figures.bytes = read;
  return figures;
}

}  // namespace mkq::results
