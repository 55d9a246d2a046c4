/*
 * Feeds a log to a stream one buffer at a time. open() turns a directory away itself, since
 * opening one read-only succeeds and only the read would fail; underflow() refills the used-up
 * buffer and records why a read failed.
 */
#include "report/log_input.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace mkq::report {

bool LogInput::open(const std::string& path) {
  fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd_) return false;
  if (::fstat(fd_.get(), &opened_) != 0) return false;
  if (S_ISDIR(opened_.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return true;
}

LogInput::int_type LogInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    ssize_t count = ::read(fd_.get(), buffer_.data(), buffer_.size());
    if (count > 0) {
      setg(buffer_.data(), buffer_.data(), buffer_.data() + count);
      return traits_type::to_int_type(buffer_[0]);
    }
    // A signal that interrupts the read is not the end of the log: read again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) readError_ = errno;
    return traits_type::eof();
  }
}

}  // namespace mkq::report
