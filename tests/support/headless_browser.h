// HeadlessBrowser: Debian's chromium without a window, driven over its
// debugging pipe (the DevTools protocol, one JSON message per NUL byte),
// so that a test can open a page and read its document while the page's
// script runs. As root it runs chromium as nobody when it can, and only
// else as root without its sandbox, which refuses root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unique_fd.h"

namespace mkq::testing {

class HeadlessBrowser {
 public:
  static constexpr const char* kPath = "/usr/bin/chromium";
  static bool installed();

  // A browser with its profile in `scratch` (made writable for it), its
  // window `width` by `height`. Throws std::runtime_error when it does
  // not answer.
  HeadlessBrowser(const std::string& scratch, int width = 1280, int height = 900);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Opens `url` in a new tab and waits until it has loaded; the tab's
  // number, from 0. The calls below are about the tab opened last unless
  // told another.
  int open(const std::string& url);
  // The value of `expression` in the page, as JSON.
  nlohmann::json evaluate(const std::string& expression, int tab = -1);
  // What the page looks like now, as PNG bytes.
  std::string screenshot(int tab = -1);

  // What the browser reported of the page so far: uncaught exceptions and
  // its console's warnings and errors (a blocked script among them).
  const std::vector<std::string>& complaints() const { return complaints_; }

 private:
  static constexpr int kBrowser = -2;  // a call to the browser, not to a page
  bool launch(bool asNobody, bool sandboxed);
  void stop();
  // A command to the browser, or with `tab` (0 and up; -1 the last) to
  // one of its pages.
  nlohmann::json call(const std::string& method, nlohmann::json params, int tab = -1,
                      std::chrono::milliseconds wait = std::chrono::seconds(30));
  void note(const nlohmann::json& message);
  ssize_t writeToBrowser(const char* bytes, std::size_t size);

  std::string scratch_;
  int width_;
  int height_;
  pid_t pid_ = -1;
  UniqueFd commands_;
  UniqueFd answers_;
  std::string pending_;
  int nextId_ = 1;
  std::vector<std::string> sessions_;  // one a tab
  std::vector<std::string> complaints_;
};

}  // namespace mkq::testing
