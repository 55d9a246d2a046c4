// LogInput: the cycle log opened for reading as a stream, which knows the
// file it read (so that the page can never take its place) and keeps the
// error that ended a read (a stream alone would take it for the log's end).
#pragma once

#include <array>
#include <istream>
#include <streambuf>
#include <string>

#include <sys/stat.h>

#include "common/unique_fd.h"

namespace mkq::report {

class LogInput : private std::streambuf {
 public:
  // Opens `path`; false, with errno set, when it cannot be opened or is a
  // directory (EISDIR).
  bool open(const std::string& path);

  std::istream& stream() { return stream_; }
  // The error that stopped the reading, or 0 when it ran to the log's end.
  int readError() const { return readError_; }
  // Whether `other` (as stat() gives it) is the log's own file.
  bool isFile(const struct stat& other) const {
    return other.st_dev == opened_.st_dev && other.st_ino == opened_.st_ino;
  }

 private:
  int_type underflow() override;

  UniqueFd fd_;
  struct stat opened_ {};
  int readError_ = 0;
  std::array<char, std::size_t{64} * 1024> buffer_{};  // a log of any size is read through this much
  std::istream stream_{this};
};

}  // namespace mkq::report
