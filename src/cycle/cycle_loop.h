// CycleLoop: the program's own logic. Shows the banner, opens channel 1 and
// runs the test cycle (setpoint out, acknowledgement in, one second's pause,
// query out, reading and status shown) until an empty setpoint or a space.
#pragma once

#include "cycle/cycle_record.h"
#include "cycle/time_of_day.h"

namespace mkq {

class Keyboard;
class Screen;
class SerialChannel;

class CycleLoop {
 public:
  CycleLoop(Screen& screen, Keyboard& keyboard, SerialChannel& channel, TimeOfDayClock clock = systemClock())
      : screen_(screen), keyboard_(keyboard), channel_(channel), clock_(std::move(clock)) {}

  // Returns when the operator is done; a failure ends the run by throwing.
  void run();

  // Each cycle's record goes to `sink` once its reading is shown.
  void setRecordSink(CycleRecordSink sink) { sink_ = std::move(sink); }

 private:
  Screen& screen_;
  Keyboard& keyboard_;
  SerialChannel& channel_;
  TimeOfDayClock clock_;
  CycleRecordSink sink_;
};

}  // namespace mkq
