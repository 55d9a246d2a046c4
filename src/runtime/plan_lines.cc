/*
 * Turns the records of a plan's run into text: a line for each step record, one for the whole run,
 * and a shorter one for a step still in progress. Small helpers format single values, and the
 * methods of PlanLines join them into columns and sentences. stepLine adds the text of reason
 * where the verdict needs explaining, and runLine counts the verdicts and hands the tally to
 * verdictCounts. Everything comes from the arguments, with no state kept between calls, so no
 * order of calls is needed.
 */
#include "runtime/plan_lines.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/cp437.h"
#include "common/failure_catalogue.h"
#include "common/hex.h"
#include "common/visible_bytes.h"
#include "cycle/decade_link.h"

namespace mkq {
namespace {

// The loop takes each byte as unsigned, so that one from 0x80 up reaches the glyph lookup as 128
// to 255 and not as a negative number.
std::string utf8Of(std::string_view cp437) {
  std::string text;
  for (unsigned char byte : cp437) text += cp437Glyph(byte, GlyphEncoding::utf8);
  return text;
}

// The format must take exactly one double. The default rounds to a whole number, so 12.7 gives
// "13"; text beyond 31 characters is cut off.
std::string number(double value, const char* format = "%.0f") {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A band in counts as the plan gave it: "2", "0.5" (of a share).
std::string counts(double value) {
  // Whole values keep all their digits here: "%.3g" would show 1000 as "1e+03". Others get three
  // significant digits, so 12.34 becomes "12.3".
  if (value == std::floor(value)) return number(value);
  return number(value, "%.3g");
}

// Zero counts as positive and shows as "+0"; a negative value brings its own sign.
std::string signedCount(long long value) { return (value >= 0 ? "+" : "") + std::to_string(value); }

// The acknowledgement byte by name and in hexadecimal.
std::string byteNamed(std::string_view byte) {
  // Must come before front(), which is undefined on an empty view. Only the first byte is ever
  // named.
  if (byte.empty()) return "nothing";
  auto value = static_cast<unsigned char>(byte.front());
  std::string hex = "0x" + spacedHexOf(byte.substr(0, 1));
  if (value == 0x06) return "ACK (" + hex + ")";
  if (value == 0x15) return "NAK (" + hex + ")";
  return hex;
}

// The width is a minimum: longer text is kept whole and pushes the later columns right.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Right-aligns the number to the digits of the total, so that lines stay in column: 7 of 120 gives
// "step   7/120".
std::string stepNumber(const StepRecord& record, std::size_t planned) {
  std::string total = std::to_string(planned);
  std::string mine = std::to_string(record.step.number);
  if (mine.size() < total.size()) mine.insert(0, total.size() - mine.size(), ' ');
  return "step " + mine + "/" + total;
}

std::string statusLetterWords(std::string_view letter) {
  if (letter.empty()) return "no status letter";
  std::string words = "status letter " + visibleBytes(letter);
  if (auto text = DecadeLink::statusTextOf(letter)) {
    std::string_view shown = *text;
    while (!shown.empty() && shown.front() == ' ') shown.remove_prefix(1);
    while (!shown.empty() && shown.back() == ' ') shown.remove_suffix(1);
    // A text of blanks alone is empty after the trimming, and then the letter stands without
    // brackets.
    if (!shown.empty()) words += " (" + utf8Of(shown) + ")";
  }
  return words;
}

}  // namespace

std::string PlanLines::signalNamed(int signal) {
  if (signal <= 0) return "a stop";
  // Gives "INT" for 2, hence the added "SIG"; it is null for a number without an abbreviation,
  // which then shows alone.
  const char* abbreviation = sigabbrev_np(signal);
  return "signal " + std::to_string(signal) + (abbreviation ? " (SIG" + std::string(abbreviation) + ")" : "");
}

std::string PlanLines::failureText(FailureNumber number) { return messageTextInUtf8(number); }

std::string PlanLines::origin(const PlannedStep& step) {
  std::string text = "step " + std::to_string(step.planStep);
  if (step.pass) text += *step.pass == SweepDirection::down ? ", sweep down" : ", sweep up";
  // A sweep names its repeat even when it is the first; a plain step only from the second on.
  if (step.repeat > 1 || step.pass) text += ", repeat " + std::to_string(step.repeat);
  return text;
}

std::string PlanLines::reason(const StepRecord& record) {
  const StepRules& rules = record.step.rules;
  const StepReading* last = record.readings.empty() ? nullptr : &record.readings.back();
  switch (record.reason) {
    case StepReason::withinTolerance: {
      if (!last) return "within the tolerance";
      // An exact reading is settled first, so its deviation is not mentioned.
      if (last->exact) return "on the setpoint";
      if (!last->deviation) return "within the tolerance";
      std::string off = "deviation " + signedCount(*last->deviation);
      // Passing the tolerance can still be marginal: deviation +2 with band 1 and tolerance 3
      // reads "deviation +2 is outside the marginal band 1 (tolerance 3)".
      if (record.verdict == Verdict::marginal && record.marginalCounts)
        return off + " is outside the marginal band " + counts(*record.marginalCounts) + " (tolerance " +
               counts(record.toleranceCounts) + ")";
      return off + " is within the tolerance " + counts(record.toleranceCounts);
    }
    case StepReason::refusedAsExpected:
      return "refused with " + byteNamed(record.acknowledgement) + ", as it had to be";
    case StepReason::outOfTolerance: {
      std::string when = " at the settle time-out of " + std::to_string(rules.settleTimeoutMs) + " ms";
      if (!last) return "no reading" + when;
      // Without a deviation there is no number to compare, so the reading and the setpoint are
      // quoted instead.
      if (last->deviation)
        return "deviation " + signedCount(*last->deviation) + " is outside the tolerance " +
               counts(record.toleranceCounts) + when;
      return "reading \"" + visibleBytes(last->reading) + "\" is not the setpoint \"" +
             visibleBytes(record.setpoint) + "\"" + when;
    }
    case StepReason::refused:
      return "refused with " + byteNamed(record.acknowledgement);
    case StepReason::accepted:
      return "acknowledged with " + byteNamed(record.acknowledgement) + ", but the unit had to refuse it";
    case StepReason::statusLetter:
      return statusLetterWords(record.statusLetter) +
             " does not pass (passing: " + visibleBytes(rules.statusPass) + ")";
    case StepReason::failure:
      if (!record.failure) return "failure";
      return "failure " + std::to_string(static_cast<int>(*record.failure)) + ": " +
             failureText(*record.failure);
    case StepReason::aborted:
      return "stopped by " + signalNamed(record.signal);
  }
  return {};
}

std::string PlanLines::stepLine(const StepRecord& record, std::size_t planned) {
  std::string line = stepNumber(record, planned) + "  setpoint " + padded(visibleBytes(record.setpoint), 6);
  const StepReading* last = record.readings.empty() ? nullptr : &record.readings.back();
  line += "  reading " + padded(last ? visibleBytes(last->reading) : "-", 6);
  line += "  deviation " + padded(record.deviation ? signedCount(*record.deviation) : "-", 3);
  line += "  settle " + padded(record.settleMs ? number(*record.settleMs) + " ms" : "-", 8);
  line += "  " + verdictWord(record.verdict);
  // A plain pass explains itself; a pass earned by a refusal does not, so it gets its reason too.
  if (record.verdict != Verdict::pass || record.reason == StepReason::refusedAsExpected)
    line += "  " + reason(record);
  return line;
}

std::string PlanLines::runLine(std::string_view planName, const RunResult& result) {
  // Starts at zero and is indexed by the verdict's numeric value, which must stay below
  // kVerdictCount.
  std::array<std::size_t, kVerdictCount> tally{};
  for (const StepRecord& record : result.steps) ++tally[static_cast<std::size_t>(record.verdict)];
  std::string line = "verdict " + verdictWord(result.verdict) + ": " + visibleText(planName) + ", " +
                     std::to_string(result.steps.size()) + " of " + std::to_string(result.planned) +
                     " steps run: " + verdictCounts(tally);
  // Only one cause is named: a stop comes before a failure, and a failure before a stop at a
  // failed step.
  if (result.verdict == Verdict::aborted) {
    line += "; stopped by " + signalNamed(result.signal);
  } else if (result.failure) {
    line += "; failure " + std::to_string(static_cast<int>(result.failure->number())) + ": " +
            failureText(result.failure->number());
  } else if (result.stoppedOnFail) {
    line += "; stopped at the failed step (on_fail = \"stop\")";
  }
  return line;
}

std::string PlanLines::verdictCounts(const std::array<std::size_t, kVerdictCount>& counts) {
  constexpr std::size_t kAborted = static_cast<std::size_t>(Verdict::aborted);
  std::string text;
  // Verdicts numbered below aborted are listed even at zero, aborted only when it occurred. A
  // verdict numbered after aborted would be left out.
  for (std::size_t i = 0; i < kAborted; ++i)
    text += (i ? ", " : "") + std::to_string(counts[i]) + " " + std::string(kVerdictNames[i]);
  if (counts[kAborted] > 0)
    text += ", " + std::to_string(counts[kAborted]) + " " + std::string(verdictName(Verdict::aborted));
  return text;
}

std::string PlanLines::progressLine(const StepRecord& record, std::size_t planned) {
  std::string line = stepNumber(record, planned) + "  setpoint " + padded(visibleBytes(record.setpoint), 6);
  // The furthest stage reached is shown: the latest reading, else the answer to the setpoint, else
  // that it was sent.
  if (!record.readings.empty()) {
    const StepReading& last = record.readings.back();
    line += "  reading " + padded(visibleBytes(last.reading), 6) + " after " + number(last.atMs) + " ms";
  } else if (record.acknowledgementReceived) {
    line += record.acknowledged ? "  acknowledged" : "  refused";
  } else {
    line += "  sent";
  }
  return line;
}

}  // namespace mkq
