// FailureReport: the one way out of every run. It writes the German report of
// a failure (or "*Unterbrochen*" after a break), closes the serial channel,
// lets the operator read the report, and gives the console back.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/failure.h"
#include "common/run_ending.h"

namespace mkq {

class Keyboard;
class Screen;
class SerialChannel;

class FailureReport {
 public:
  FailureReport(Screen& screen, Keyboard& keyboard, SerialChannel& channel)
      : screen_(screen), keyboard_(keyboard), channel_(channel) {}

  // Each writes its report, then takes the way out. Afterwards the process
  // only ends, with exit status 0: the caller returns from the program.
  // Only the first ending counts; a later call does nothing.
  void raiseFailure(const Failure& failure) noexcept;
  void raiseStartUpFailure() noexcept;
  void breakOff() noexcept;
  // The normal end: the way out without a report or key prompt, after the
  // operator's last setpoint or once redirected input has run out.
  void endProgram() noexcept;
  void endAtEndOfInput() noexcept;

  // Who hears how the run ends (the cycle log), told once, as the ending
  // begins and before its report. What it does cannot stop the report.
  using EndingListener = std::function<void(const RunEnd&)>;
  void tellEndingTo(EndingListener listener) { listener_ = std::move(listener); }

  // The failure that ended the run, once raiseFailure() has reported it.
  const std::optional<Failure>& reportedFailure() const { return failure_; }

 private:
  // False when an ending has already begun: no second report is written.
  bool beginEnding(const RunEnd& end);
  // The way out with the ending kind as it stands.
  void endRun() noexcept;
  void keyPrompt();
  void write(std::string_view bytes);
  void writeLineEnd();

  Screen& screen_;
  Keyboard& keyboard_;
  SerialChannel& channel_;
  std::optional<RunEnding> ending_;  // none until the first ending
  std::optional<Failure> failure_;
  EndingListener listener_;
};

}  // namespace mkq
