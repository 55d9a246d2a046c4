#include "plan/plan_output.h"

#include <cstdlib>

#include <sys/ioctl.h>
#include <unistd.h>

#include "common/write_all.h"
#include "console/terminfo.h"

namespace mkq {

PlanOutput::PlanOutput() {
  // Only where the terminal can erase a line: anywhere else (a file, a
  // pipe, a terminal terminfo does not know) the lines come plain.
  if (::isatty(STDOUT_FILENO) != 1 || !loadTerminfo(std::getenv("TERM"), STDOUT_FILENO)) return;
  std::string erase = terminfoString("el");
  if (erase.empty()) return;
  std::string home = terminfoString("cr");
  terminfoPut(home.empty() ? std::string("\r") : home, restart_);
  terminfoPut(erase, restart_);
}

void PlanOutput::progress(std::string_view line) {
  if (restart_.empty()) return;
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return;
  std::string out = restart_;
  out += line.substr(0, size.ws_col - 1U);  // the progress text is ASCII: a byte a column
  writeAll(STDOUT_FILENO, out);
  progressShown_ = true;
}

void PlanOutput::line(std::string_view text) {
  std::string out;
  if (progressShown_) out = restart_;
  progressShown_ = false;
  out += text;
  out += '\n';
  writeAll(STDOUT_FILENO, out);
}

void PlanOutput::clearProgress() {
  if (!progressShown_) return;
  writeAll(STDOUT_FILENO, restart_);
  progressShown_ = false;
}

}  // namespace mkq
