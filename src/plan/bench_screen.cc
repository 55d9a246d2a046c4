#include "plan/bench_screen.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <sys/ioctl.h>
#include <unistd.h>

#include "common/write_all.h"
#include "console/terminfo.h"

namespace mkq {
namespace {

// The units' lines are rewritten at most this often: a bench of many units
// that each report several times a second would otherwise keep the
// terminal busy for nothing a reader could follow.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Columns a line takes: a character a column (the lines hold no wide ones).
std::size_t columnsOf(const std::string& line) {
  std::size_t columns = 0;
  for (unsigned char byte : line) columns += (byte & 0xC0) != 0x80;
  return columns;
}

// The line cut to `columns` characters.
std::string cut(const std::string& line, std::size_t columns) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (seen++ == columns) return line.substr(0, i);
  }
  return line;
}

}  // namespace

BenchScreen::BenchScreen(std::vector<std::string> devices, std::size_t planned, int fd)
    : devices_(std::move(devices)),
      planned_(planned),
      fd_(fd),
      unitWidth_(BenchLines::digits(devices_.size())) {
  for (const std::string& device : devices_)
    deviceWidth_ = std::max(deviceWidth_, BenchLines::deviceInColumn(device).size());
  {
    MutexLock lock(mutex_);
    units_.assign(devices_.size(), UnitShown{});
  }
  // In place only where the terminal can go up a row and erase it: anywhere
  // else (a file, a pipe, a terminal terminfo does not know) the lines come
  // plain.
  if (::isatty(fd_) != 1 || !loadTerminfo(std::getenv("TERM"), fd_)) return;
  eraseLine_ = terminfoString("el");
  up_ = terminfoString("cuu");
  upOne_ = terminfoString("cuu1");
  if (eraseLine_.empty() || (up_.empty() && upOne_.empty())) return;
  carriageReturn_ = terminfoString("cr");
  if (carriageReturn_.empty()) carriageReturn_.push_back('\r');
  eraseBelow_ = terminfoString("ed");
  inPlace_ = true;
}

void BenchScreen::progress(std::size_t unit, const StepRecord& record) {
  if (!inPlace_) return;  // plain lines show only what is done
  {
    MutexLock lock(mutex_);
    UnitShown& shown = units_.at(unit);
    shown.step = static_cast<std::size_t>(record.step.number);
    shown.setpoint = record.setpoint;
    shown.doing = BenchLines::doing(record);
  }
  changed_.notify();
}

void BenchScreen::stepDone(std::size_t unit, const StepRecord& record) {
  // A step that passed only on a retry is notable too: it did not pass at once.
  Pending line{BenchLines::stepLine(unit + 1, unitWidth_, record, planned_),
               record.verdict != Verdict::pass || record.attempt > 1};
  {
    MutexLock lock(mutex_);
    UnitShown& shown = units_.at(unit);
    shown.step = static_cast<std::size_t>(record.step.number);
    shown.setpoint = record.setpoint;
    shown.doing = verdictWord(record.verdict);
    // An attempt that runs again is kept above, but its step is not done.
    if (!record.retried) {
      ++shown.done;
      shown.soFar = worse(shown.soFar, record.verdict);
    }
    pending_.push_back(std::move(line));
  }
  changed_.notify();
}

void BenchScreen::unitDone(std::size_t unit, const RunResult& result) {
  {
    MutexLock lock(mutex_);
    UnitShown& shown = units_.at(unit);
    shown.finished = true;
    shown.done = result.stepsRun();
    shown.verdict = result.verdict;
    ++finished_;
  }
  changed_.notify();
}

void BenchScreen::write(const std::string& bytes) const { writeAll(fd_, bytes); }

void BenchScreen::upOverUnits(std::string& out) const {
  if (drawn_ == 0) return;
  if (!up_.empty()) {
    terminfoPutExpanded(up_, static_cast<int>(drawn_), 0, out);
  } else {
    for (std::size_t i = 0; i < drawn_; ++i) terminfoPut(upOne_, out);
  }
  terminfoPut(carriageReturn_, out);
}

void BenchScreen::putRow(const std::string& line, std::size_t columns, std::string& out) const {
  terminfoPut(carriageReturn_, out);
  terminfoPut(eraseLine_, out);
  out += line;
  // A line that wrapped leaves the rest of its last row to erase; one that
  // ends at the margin has none (and an erase there would take its last
  // character).
  if (columns > 0 && columnsOf(line) % columns != 0) terminfoPut(eraseLine_, out);
  out += '\n';
}

void BenchScreen::draw(const std::vector<Pending>& pending, const std::vector<UnitShown>& units) {
  winsize size{};
  const bool sized = ::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col >= 2;
  // The units' lines and the row below them must fit, or going up would
  // stop at the top and draw over the wrong rows: plain lines from then on.
  if (inPlace_ && (!sized || units.size() + 1 > size.ws_row)) {
    inPlace_ = false;
    drawn_ = 0;
  }
  std::string out;
  if (!inPlace_) {
    for (const Pending& line : pending) {
      out += line.line;
      out += '\n';
    }
    if (!out.empty()) write(out);
    return;
  }
  upOverUnits(out);
  for (const Pending& line : pending)
    if (line.notable) putRow(line.line, size.ws_col, out);
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::string line = BenchLines::unitLine(i + 1, devices_[i], units[i], planned_, unitWidth_, deviceWidth_);
    // Cut so that it never wraps onto a row that going up would not count.
    putRow(cut(line, size.ws_col - 1U), size.ws_col, out);
  }
  drawn_ = units.size();
  write(out);
}

void BenchScreen::showUntilDone() {
  // Which unit is which, for the lines that name them by number, and for
  // rows that have a device cut to fit their column.
  const bool cut = std::any_of(devices_.begin(), devices_.end(), BenchLines::cutInColumn);
  if (!inPlace_ || cut) {
    std::string named;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      named += BenchLines::unitNamed(i + 1, unitWidth_, devices_[i]);
      named += '\n';
    }
    write(named);
  }
  for (;;) {
    std::vector<Pending> pending;
    std::vector<UnitShown> units;
    std::uint32_t seen = 0;
    bool allDone = false;
    {
      MutexLock lock(mutex_);
      seen = changed_.count();
      pending.swap(pending_);
      if (inPlace_) units = units_;
      allDone = finished_ == units_.size();
    }
    draw(pending, units);
    if (allDone) return;
    if (inPlace_) std::this_thread::sleep_for(kRedrawInterval);
    changed_.waitFor(seen, std::chrono::seconds(1));
  }
}

void BenchScreen::showEnd(const std::vector<std::string>& lines) {
  std::string out;
  if (inPlace_) {
    winsize size{};
    const std::size_t columns = ::ioctl(fd_, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    upOverUnits(out);
    terminfoPut(eraseBelow_, out);
    for (const std::string& line : lines) putRow(line, columns, out);
    // Rows of the units' lines that the end did not reach, without "ed".
    for (std::size_t row = lines.size(); eraseBelow_.empty() && row < drawn_; ++row) putRow("", columns, out);
    drawn_ = 0;
  } else {
    for (const std::string& line : lines) {
      out += line;
      out += '\n';
    }
  }
  write(out);
}

}  // namespace mkq
