// CurlViewer: a viewer of the live page that is a program of its own, curl
// reading the event stream into a file, which a test can stop (SIGSTOP)
// and let go on as a stopped browser would.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace mkq::testing {

class CurlViewer {
 public:
  static constexpr const char* kPath = "/usr/bin/curl";
  static bool installed() { return access(kPath, X_OK) == 0; }

  // `url` read until the server ends the stream (two minutes at most), the
  // body as it came into the file `output`.
  CurlViewer(const std::string& url, const std::string& output) {
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      execl(kPath, kPath, "-sN", "--max-time", "120", url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~CurlViewer() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  CurlViewer(const CurlViewer&) = delete;
  CurlViewer& operator=(const CurlViewer&) = delete;

  pid_t pid() const { return pid_; }
  // Its wait status once it has ended.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

}  // namespace mkq::testing
