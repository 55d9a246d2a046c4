#include "cycle/cycle_loop.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/text.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "cycle/cycle_rules.h"
#include "cycle/decade_link.h"
#include "serial/serial_channel.h"

namespace mkq {
namespace {

// The screen texts, in code page 437 (octal 232, 0x9A, is "Ü").
constexpr std::string_view kFirstLine = " ";
constexpr std::string_view kBanner = "    Dekaden Serielle \232bertragung  Test-Programm    ";
constexpr std::string_view kPrompt = " Eingabe des Sollwertes der Dekade : ";
constexpr std::string_view kAcknowledged = "\232bertragung richtig abgeschlossen";
constexpr std::string_view kNotAcknowledged = "\232bertragungsfehler";
constexpr std::string_view kReadingLabel = "Dekadenstand = : ";
constexpr std::string_view kQuitKey = " ";

using Steady = std::chrono::steady_clock;

// The instants of a cycle that its record's times lie between.
enum class Instant { setpointOut, acknowledgementIn, pauseStart, queryOut, replyIn, count };

// The instants, each taken as the dialogue reaches it; the cycle itself
// starts when its line is accepted.
class CycleTimes {
 public:
  CycleTimes() : start_(Steady::now()), wallStart_(std::chrono::system_clock::now()) {}

  void take(Instant instant) { at_[index(instant)] = Steady::now(); }

  // The record's start and its four times; the cycle's runs until now.
  void stamp(CycleRecord& record) const {
    using enum Instant;
    record.start = wallStart_;
    record.acknowledgementMs = between(at(setpointOut), at(acknowledgementIn));
    record.pauseMs = between(at(pauseStart), at(queryOut));
    record.replyMs = between(at(queryOut), at(replyIn));
    record.cycleMs = between(start_, Steady::now());
  }

 private:
  static constexpr std::size_t index(Instant instant) { return static_cast<std::size_t>(instant); }
  Steady::time_point at(Instant instant) const { return at_[index(instant)]; }
  static double between(Steady::time_point from, Steady::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  }

  Steady::time_point start_;
  std::chrono::system_clock::time_point wallStart_;
  std::array<Steady::time_point, static_cast<std::size_t>(Instant::count)> at_{};
};

}  // namespace

void CycleLoop::run() {
  using enum Instant;
  {
    Screen::Batch banner(screen_);  // the texts of one moment go out in one write
    screen_.printText(kFirstLine, LineEnd::after);
    screen_.printText(kBanner, LineEnd::after);
  }
  channel_.open(kSerialOptions);
  DecadeLink link(channel_);
  for (int number = 1;; ++number) {
    Text setpoint = keyboard_.readLine(kPrompt);
    if (setpoint.empty()) break;
    CycleTimes times;
    CycleRecord record;
    fillSetpoint(setpoint);

    times.take(setpointOut);
    link.sendSetpoint(setpoint);
    bool acknowledged = link.readAcknowledgement(&record.acknowledgement);
    times.take(acknowledgementIn);
    screen_.printText(acknowledged ? kAcknowledged : kNotAcknowledged, LineEnd::after);

    // Keys typed and bytes received meanwhile wait in their buffers.
    times.take(pauseStart);
    pauseFor(kPauseSeconds, clock_);
    times.take(queryOut);

    link.sendQuery();
    Text reply = link.collectReply();
    times.take(replyIn);
    Text reading = DecadeLink::readingOf(reply);
    Text statusLetter = DecadeLink::statusLetterOf(reply);
    // Without a status text the line stays open and the next prompt follows it.
    auto statusText = DecadeLink::statusTextOf(statusLetter);
    {
      Screen::Batch line(screen_);
      screen_.printText(kReadingLabel, LineEnd::none);
      screen_.printText(reading.view(), LineEnd::none);
      if (statusText) screen_.printText(*statusText, LineEnd::after);
    }

    if (sink_) {
      record.number = number;
      record.setpoint = setpoint.view();
      record.acknowledged = acknowledged;
      record.reply = reply.view();
      record.reading = reading.view();
      record.statusLetter = statusLetter.view();
      if (statusText) record.statusText = std::string(*statusText);
      times.stamp(record);
      sink_(record);
    }

    Text key = keyboard_.pollKey();
    if (key == kQuitKey) break;
  }
  channel_.close();
}

}  // namespace mkq
