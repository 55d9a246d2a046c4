#include "cycle/cycle_loop.h"

#include <chrono>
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

double millisecondsBetween(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

void CycleLoop::run() {
  screen_.printText(kFirstLine, LineEnd::after);
  screen_.printText(kBanner, LineEnd::after);
  channel_.open(kSerialOptions);
  DecadeLink link(channel_);
  for (int number = 1;; ++number) {
    Text setpoint = keyboard_.readLine(kPrompt);
    if (setpoint.empty()) break;
    Steady::time_point cycleStart = Steady::now();
    CycleRecord record;
    if (sink_) record.start = std::chrono::system_clock::now();
    fillSetpoint(setpoint);

    Steady::time_point setpointSent = Steady::now();
    link.sendSetpoint(setpoint);
    bool acknowledged = link.readAcknowledgement(&record.acknowledgement);
    Steady::time_point acknowledgedAt = Steady::now();
    screen_.printText(acknowledged ? kAcknowledged : kNotAcknowledged, LineEnd::after);

    // Keys typed and bytes received meanwhile wait in their buffers.
    Steady::time_point pauseStart = Steady::now();
    pauseFor(kPauseSeconds, clock_);
    Steady::time_point queryStart = Steady::now();

    link.sendQuery();
    Text reply = link.collectReply();
    Steady::time_point repliedAt = Steady::now();
    Text reading = DecadeLink::readingOf(reply);
    Text statusLetter = DecadeLink::statusLetterOf(reply);
    screen_.printText(kReadingLabel, LineEnd::none);
    screen_.printText(reading.view(), LineEnd::none);
    // Without a status text the line stays open and the next prompt follows it.
    auto statusText = DecadeLink::statusTextOf(statusLetter);
    if (statusText) screen_.printText(*statusText, LineEnd::after);

    if (sink_) {
      record.number = number;
      record.setpoint = setpoint.view();
      record.acknowledged = acknowledged;
      record.reply = reply.view();
      record.reading = reading.view();
      record.statusLetter = statusLetter.view();
      if (statusText) record.statusText = std::string(*statusText);
      record.acknowledgementMs = millisecondsBetween(setpointSent, acknowledgedAt);
      record.pauseMs = millisecondsBetween(pauseStart, queryStart);
      record.replyMs = millisecondsBetween(queryStart, repliedAt);
      record.cycleMs = millisecondsBetween(cycleStart, Steady::now());
      sink_(record);
    }

    Text key = keyboard_.pollKey();
    if (key == kQuitKey) break;
  }
  channel_.close();
}

}  // namespace mkq
