/*
 * Builds the sentence that says why a step got its verdict. stepReasonText joins two parts:
 * reasonText picks the wording by the record's reason and hands the last kept reading, or null
 * where there is none, to the helpers that judge by it; attemptText then adds where this attempt
 * stands among the retries. The record is only read, never changed. Bytes from the unit go through
 * visibleBytes, spacedHexOf or cp437Glyph before they enter the text.
 */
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
  // Whole values print without decimals, others with three significant digits: 2.0 gives "2",
  // 0.125 gives "0.125".
  std::snprintf(text, sizeof text, value == std::floor(value) ? "%.0f" : "%.3g", value);
  return text;
}

// Milliseconds as a whole number.
std::string millis(double ms) { return std::to_string(std::lround(ms)); }

// The acknowledgement byte by name and in hexadecimal.
std::string byteNamed(std::string_view byte) {
  // front() on an empty view is undefined, so a missing acknowledgement has to leave here.
  if (byte.empty()) return "nothing";
  auto value = static_cast<unsigned char>(byte.front());
  std::string hex = "0x" + spacedHexOf(byte.substr(0, 1));
  if (value == 0x06) return "ACK (" + hex + ")";
  if (value == 0x15) return "NAK (" + hex + ")";
  return hex;
}

// A letter in quotes, so that a blank shows: 'Z', ' '.
std::string quotedLetter(std::string_view letter) { return "'" + visibleBytes(letter) + "'"; }

std::string passingLetters(std::string_view letters) {
  std::string words;
  for (std::size_t i = 0; i < letters.size(); ++i)
    words += (i ? ", " : "") + quotedLetter(letters.substr(i, 1));
  return words;
}

std::string statusLetterWords(std::string_view letter) {
  if (letter.empty()) return "no status letter";
  std::string words = "status letter " + quotedLetter(letter);
  if (auto text = DecadeLink::statusTextOf(letter)) {
    std::string_view shown = *text;
    while (!shown.empty() && shown.front() == ' ') shown.remove_prefix(1);
    while (!shown.empty() && shown.back() == ' ') shown.remove_suffix(1);
    // A text of blanks alone is empty by now and must not add a pair of empty brackets.
    if (!shown.empty()) {
      words += " (";
      for (unsigned char byte : shown) words += cp437Glyph(byte, GlyphEncoding::utf8);
      words += ")";
    }
  }
  return words;
}

// Being exact is asked before the deviation, which a reading that is no count does not have. With
// tolerance 2, marginal band 1 and deviation +2, a marginal step reads "deviation +2 is outside
// the marginal band 1 (tolerance 2)".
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
  const std::string when = " at rest (unchanged for " + millis(record.unchangedMs) + " ms)";
  if (!last) return "no reading";
  if (last->deviation)
    return "deviation " + deviationText(*last->deviation) + " is outside the tolerance " +
           counts(record.toleranceCounts) + when;
  // Without a deviation there is no distance to tell, so both texts are quoted side by side.
  return "reading \"" + visibleBytes(last->reading) + "\" is not the setpoint \"" +
         visibleBytes(record.setpoint) + "\"" + when;
}

// With stable_ms 500 and a last reading that stood for 300 ms, the text ends in "unchanged for 300
// ms, not the 500 ms of stable_ms"; at 0 ms it says "still changing".
std::string notAtRestText(const StepRecord& record, const StepReading* last) {
  const StepRules& rules = record.step.rules;
  std::string text =
      "never came to rest in the settle time-out of " + std::to_string(rules.settleTimeoutMs) + " ms: ";
  if (!last) return text + "no reading";
  text += "reading " + visibleBytes(last->reading);
  if (record.unchangedMs <= 0) return text + " still changing";
  return text + " unchanged for " + millis(record.unchangedMs) + " ms, not the " +
         std::to_string(rules.stableMs) + " ms of stable_ms";
}

// Where the step stands among its attempts, for a step that has more than one.
std::string attemptText(const StepRecord& record) {
  // retry counts the runs after the first: retry = 2 makes 3 attempts.
  const int attempts = record.step.rules.retry + 1;
  const std::string of = "attempt " + std::to_string(record.attempt) + " of " + std::to_string(attempts);
  // Must come before the test for attempt 1, or a first attempt that is run again would say
  // nothing of it.
  if (record.retried) return "; " + of + ", run again";
  if (record.attempt == 1) return {};
  if (record.verdict == Verdict::pass || record.verdict == Verdict::marginal)
    return "; passed on a retry, " + of;
  return "; " + of;
}

std::string reasonText(const StepRecord& record) {
  // Points into the record's own vector, so it holds only while the record is left unchanged.
  const StepReading* last = record.readings.empty() ? nullptr : &record.readings.back();
  switch (record.reason) {
    case StepReason::withinTolerance:
      return withinToleranceText(record, last);
    case StepReason::refusedAsExpected:
      return "refused with " + byteNamed(record.acknowledgement) + ", as it had to be";
    case StepReason::outOfTolerance:
      return outOfToleranceText(record, last);
    case StepReason::notAtRest:
      return notAtRestText(record, last);
    case StepReason::refused:
      return "refused with " + byteNamed(record.acknowledgement);
    case StepReason::accepted:
      return "acknowledged with " + byteNamed(record.acknowledgement) + ", but the unit had to refuse it";
    case StepReason::statusLetter:
      return statusLetterWords(record.statusLetter) +
             " does not pass (passing: " + passingLetters(record.step.rules.statusPass) + ")";
    case StepReason::failure:
      if (!record.failure) return "failure";
      return failureNamed(*record.failure);
    case StepReason::aborted:
      return "stopped by " + stopNamed(record.signal);
  }
  return {};
}

}  // namespace

// to_string writes a minus itself, so only the plus is added here, for zero too.
std::string deviationText(long long deviation) {
  return (deviation >= 0 ? "+" : "") + std::to_string(deviation);
}

std::string stopNamed(int signal) {
  if (signal <= 0) return "a stop";
  // Null for a number without a known abbreviation; the text then stops at the number.
  const char* abbreviation = sigabbrev_np(signal);
  return "signal " + std::to_string(signal) + (abbreviation ? " (SIG" + std::string(abbreviation) + ")" : "");
}

std::string stepReasonText(const StepRecord& record) { return reasonText(record) + attemptText(record); }

}  // namespace mkq
