// FailureReport: the one way out of every run. It writes the German report of
// a failure (or "*Unterbrochen*" after a break), closes the serial channel,
// lets the operator read the report, and gives the console back.
#pragma once

#include <string_view>

#include "common/failure.h"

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
  // The normal end: the way out without a report or key prompt.
  void endProgram() noexcept;

  // The catalogue text of a failure number, or the fallback text.
  static std::string_view messageText(FailureNumber number);

 private:
  // notBegun until the first ending; then the kind of that one.
  enum class Ending { notBegun, normal, failure, interruption, startUp };

  // False when an ending has already begun: no second report is written.
  bool beginEnding(Ending ending);
  // The way out with the ending kind as it stands.
  void endRun() noexcept;
  void keyPrompt();
  void write(std::string_view bytes);
  void writeLineEnd();

  Screen& screen_;
  Keyboard& keyboard_;
  SerialChannel& channel_;
  Ending ending_ = Ending::notBegun;
};

}  // namespace mkq
