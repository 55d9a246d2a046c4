#include "cycle/cycle_loop.h"

#include <string_view>

#include "common/text.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "cycle/decade_link.h"
#include "serial/serial_channel.h"

namespace mkq {
namespace {

// The screen texts, in code page 437 (0x9A is "Ü").
constexpr std::string_view kFirstLine = " ";
constexpr std::string_view kBanner =
    "    Dekaden Serielle \x9A" "bertragung  Test-Programm    ";
constexpr std::string_view kSerialOptions = "COM1:9600,n,8,1,RS";
constexpr std::string_view kPrompt = " Eingabe des Sollwertes der Dekade : ";
constexpr std::string_view kFill = "0";
constexpr std::string_view kAcknowledged = "\x9A" "bertragung richtig abgeschlossen";
constexpr std::string_view kNotAcknowledged = "\x9A" "bertragungsfehler";
constexpr std::string_view kReadingLabel = "Dekadenstand = : ";
constexpr std::string_view kQuitKey = " ";

// The unit's setpoint field holds six characters; shorter input is filled
// from the left, longer input goes out whole.
constexpr std::size_t kSetpointWidth = 6;
constexpr float kPauseSeconds = 1.0f;

}  // namespace

void CycleLoop::run() {
  screen_.printText(kFirstLine, true);
  screen_.printText(kBanner, true);
  channel_.open(kSerialOptions);
  DecadeLink link(channel_);
  for (;;) {
    Text setpoint = keyboard_.readLine(kPrompt);
    if (setpoint.empty()) break;
    while (setpoint.length() < kSetpointWidth) setpoint.prepend(kFill);

    link.sendSetpoint(setpoint);
    bool acknowledged = link.readAcknowledgement();
    screen_.printText(acknowledged ? kAcknowledged : kNotAcknowledged, true);

    // Keys typed and bytes received meanwhile wait in their buffers.
    pauseFor(kPauseSeconds, clock_);

    link.sendQuery();
    Text reply = link.collectReply();
    Text reading = DecadeLink::readingOf(reply);
    Text statusLetter = DecadeLink::statusLetterOf(reply);
    screen_.printText(kReadingLabel, false);
    screen_.printText(reading.view(), false);
    // Without a status text the line stays open and the next prompt follows it.
    if (auto statusText = DecadeLink::statusTextOf(statusLetter))
      screen_.printText(*statusText, true);

    Text key = keyboard_.pollKey();
    if (key == kQuitKey) break;
  }
  channel_.close();
}

}  // namespace mkq
