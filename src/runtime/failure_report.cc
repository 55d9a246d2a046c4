#include "runtime/failure_report.h"

#include <array>
#include <cstdint>

#include <unistd.h>

#include "common/failure_catalogue.h"
#include "common/hex.h"
#include "common/write_all.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "serial/serial_channel.h"

namespace mkq {
namespace {

// Code page 437: 0x81 "ü".
constexpr std::string_view kInterrupted = "*Unterbrochen*";
constexpr std::string_view kKeyPrompt =
    "Beliebige Taste zum Fortsetzen dr\x81"
    "cken";
constexpr std::string_view kLineEnd = "\r\n";

// A short pause before the key wait, counted in loop steps rather than
// measured, so that a key still being released does not end the wait.
void shortBusyPause() {
  // Every step writes a volatile, so the compiler cannot drop the loops.
  volatile unsigned step = 0;
  for (int pass = 0; pass < 200; ++pass)
    for (int i = 0; i < 1000; ++i) step = step + 1;
}

// "MMMM:PPPP", four uppercase hexadecimal digits each, made in place: the
// report may be written when no memory is left.
std::array<char, 9> locationText(FailureLocation where) {
  std::array<char, 9> text{};
  auto put = [&](std::size_t at, std::uint16_t value) {
    for (int i = 3; i >= 0; --i, value = static_cast<std::uint16_t>(value >> 4))
      text[at + static_cast<std::size_t>(i)] = kHexDigits[value & 0xF];
  };
  put(0, where.module);
  text[4] = ':';
  put(5, where.place);
  return text;
}

// The bytes as they stand, straight to standard output: what is left when
// Screen could not take them. The report cannot fail; lost bytes are lost.
void writeStraight(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }

}  // namespace

// Each piece has left before the way out goes on. Screen draws it on the
// console, so that the cursor follows it however it wraps, and writes it
// straight to redirected output; neither needs memory.
void FailureReport::write(std::string_view bytes) {
  try {
    screen_.writeReport(bytes);
  } catch (...) {
    writeStraight(bytes);
  }
}

void FailureReport::writeLineEnd() {
  try {
    screen_.reportLineEnd();
  } catch (...) {
    writeStraight(kLineEnd);
  }
}

bool FailureReport::beginEnding(const RunEnd& end) {
  if (ending_) return false;
  ending_ = end.ending;
  if (listener_) {
    try {
      listener_(end);
    } catch (...) {
      // The listener could not take it (no memory left); the report goes on.
    }
  }
  return true;
}

void FailureReport::raiseFailure(const Failure& failure) noexcept {
  FailureNumber number = failure.number();
  if (!beginEnding(RunEnd{RunEnding::failure, static_cast<int>(number), messageText(number)})) return;
  failure_ = failure;
  writeLineEnd();
  write(messageText(failure.number()));
  write(kReportIn);
  write(kReportModule);
  write(kReportModuleName);
  write(kReportAtAddress);
  std::array<char, 9> location = locationText(failure.location());
  write(std::string_view(location.data(), location.size()));
  writeLineEnd();
  endRun();
}

// The start-up failure has the words of failure 7, without its location.
void FailureReport::raiseStartUpFailure() noexcept {
  std::string_view text = messageText(FailureNumber::outOfMemory);
  if (!beginEnding(RunEnd{RunEnding::startUpFailure, 0, text})) return;
  writeLineEnd();
  write(text);
  writeLineEnd();
  endRun();
}

void FailureReport::breakOff() noexcept {
  if (ending_) return;
  keyboard_.discardWaitingKeys();
  beginEnding(RunEnd{RunEnding::interruption, 0, {}});
  write(kInterrupted);
  endRun();
}

void FailureReport::endProgram() noexcept {
  if (!beginEnding(RunEnd{RunEnding::normal, 0, {}})) return;
  endRun();
}

void FailureReport::endAtEndOfInput() noexcept {
  if (!beginEnding(RunEnd{RunEnding::endOfInput, 0, {}})) return;
  endRun();
}

void FailureReport::endRun() noexcept {
  // The close lets queued bytes go and drops DTR and RTS; it can take about
  // a second, and the operator is asked for a key only after it.
  channel_.close();
  ConsoleRoutes routes = screen_.routes();
  bool reported = ending_ == RunEnding::failure || ending_ == RunEnding::interruption;
  if (reported && routes.inputIsConsole && routes.outputIsConsole) {
    try {
      keyPrompt();
    } catch (...) {
      // The console could not hold the prompt; the way out goes on without it.
    }
  }
  screen_.programEnd();
}

void FailureReport::keyPrompt() {
  writeLineEnd();
  write(kKeyPrompt);
  shortBusyPause();
  // Keys typed before the prompt was there were not meant as its answer.
  keyboard_.discardWaitingKeys();
  keyboard_.awaitAnyKey();
  writeLineEnd();
}

}  // namespace mkq
