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

  // Each reports, then takes the way out; afterwards the process only ends,
  // with exit status 0.
  void raiseFailure(const Failure& failure);
  void raiseStartUpFailure();
  void breakOff();
  // The normal end: the way out without a report or key prompt.
  void endProgram();

  // The catalogue text of a failure number, or the fallback text.
  static std::string_view messageText(int number);

 private:
  enum class Ending { none, failure, interruption, startUp };

  void endRun();
  void write(std::string_view bytes);
  void writeLineEnd();

  Screen& screen_;
  Keyboard& keyboard_;
  SerialChannel& channel_;
  Ending ending_ = Ending::none;
};

}  // namespace mkq
