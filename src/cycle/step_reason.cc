#include "cycle/step_reason.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/cp437.h"
#include "common/failure_catalogue.h"
#include "common/hex.h"
#include "common/visible_bytes.h"
#include "cycle/decade_link.h"

namespace mkq {
namespace {

// A band in counts as the plan gave it: "2", "0.5" (of a share).
std::string counts(double value) {
  char text[32];
  std::snprintf(text, sizeof text, value == std::floor(value) ? "%.0f" : "%.3g", value);
  return text;
}

// The acknowledgement byte by name and in hexadecimal.
std::string byteNamed(std::string_view byte) {
  if (byte.empty()) return "nothing";
  auto value = static_cast<unsigned char>(byte.front());
  std::string hex = "0x" + spacedHexOf(byte.substr(0, 1));
  if (value == 0x06) return "ACK (" + hex + ")";
  if (value == 0x15) return "NAK (" + hex + ")";
  return hex;
}

std::string statusLetterWords(std::string_view letter) {
  if (letter.empty()) return "no status letter";
  std::string words = "status letter " + visibleBytes(letter);
  if (auto text = DecadeLink::statusTextOf(letter)) {
    std::string_view shown = *text;
    while (!shown.empty() && shown.front() == ' ') shown.remove_prefix(1);
    while (!shown.empty() && shown.back() == ' ') shown.remove_suffix(1);
    if (!shown.empty()) {
      words += " (";
      for (unsigned char byte : shown) words += cp437Glyph(byte, GlyphEncoding::utf8);
      words += ")";
    }
  }
  return words;
}

std::string withinToleranceText(const StepRecord& record, const StepReading* last) {
  if (!last) return "within the tolerance";
  if (last->exact) return "on the setpoint";
  if (!last->deviation) return "within the tolerance";
  std::string off = "deviation " + deviationText(*last->deviation);
  if (record.verdict == Verdict::marginal && record.marginalCounts)
    return off + " is outside the marginal band " + counts(*record.marginalCounts) + " (tolerance " +
           counts(record.toleranceCounts) + ")";
  return off + " is within the tolerance " + counts(record.toleranceCounts);
}

std::string outOfToleranceText(const StepRecord& record, const StepReading* last) {
  std::string when =
      " at the settle time-out of " + std::to_string(record.step.rules.settleTimeoutMs) + " ms";
  if (!last) return "no reading" + when;
  if (last->deviation)
    return "deviation " + deviationText(*last->deviation) + " is outside the tolerance " +
           counts(record.toleranceCounts) + when;
  return "reading \"" + visibleBytes(last->reading) + "\" is not the setpoint \"" +
         visibleBytes(record.setpoint) + "\"" + when;
}

}  // namespace

std::string deviationText(long long deviation) {
  return (deviation >= 0 ? "+" : "") + std::to_string(deviation);
}

std::string stopNamed(int signal) {
  if (signal <= 0) return "a stop";
  const char* abbreviation = sigabbrev_np(signal);
  return "signal " + std::to_string(signal) + (abbreviation ? " (SIG" + std::string(abbreviation) + ")" : "");
}

std::string stepReasonText(const StepRecord& record) {
  const StepReading* last = record.readings.empty() ? nullptr : &record.readings.back();
  switch (record.reason) {
    case StepReason::withinTolerance:
      return withinToleranceText(record, last);
    case StepReason::refusedAsExpected:
      return "refused with " + byteNamed(record.acknowledgement) + ", as it had to be";
    case StepReason::outOfTolerance:
      return outOfToleranceText(record, last);
    case StepReason::refused:
      return "refused with " + byteNamed(record.acknowledgement);
    case StepReason::accepted:
      return "acknowledged with " + byteNamed(record.acknowledgement) + ", but the unit had to refuse it";
    case StepReason::statusLetter:
      return statusLetterWords(record.statusLetter) +
             " does not pass (passing: " + visibleBytes(record.step.rules.statusPass) + ")";
    case StepReason::failure:
      if (!record.failure) return "failure";
      return failureNamed(*record.failure);
    case StepReason::aborted:
      return "stopped by " + stopNamed(record.signal);
  }
  return {};
}

}  // namespace mkq
