/*
 * Turns reasons and directions into fixed words for records, and bounds a record's lists as they
 * grow, counting what is dropped so that kept and omitted together give the number handed in.
 */
#include "cycle/step_record.h"

namespace mkq {

std::string_view stepReasonName(StepReason reason) {
  switch (reason) {
    case StepReason::withinTolerance:
      return "within-tolerance";
    case StepReason::refusedAsExpected:
      return "refused-as-expected";
    case StepReason::outOfTolerance:
      return "out-of-tolerance";
    case StepReason::notAtRest:
      return "not-at-rest";
    case StepReason::refused:
      return "refused";
    case StepReason::accepted:
      return "accepted";
    case StepReason::statusLetter:
      return "status-letter";
    case StepReason::failure:
      return "failure";
    case StepReason::aborted:
      return "aborted";
  }
  return "failure";
}

std::string_view motionDirectionName(MotionDirection direction) {
  switch (direction) {
    case MotionDirection::up:
      return "up";
    case MotionDirection::down:
      return "down";
    case MotionDirection::unseen:
      break;
  }
  return "unseen";
}

// Each kept reading but the last is a change, so at most one unchanged entry has to make way for
// the new one.
void keepReading(StepRecord& record, StepReading reading) {
  std::vector<StepReading>& kept = record.readings;
  // The one before was kept only for being the last.
  if (!kept.empty() && !kept.back().changed) {
    kept.pop_back();
    ++record.readingsOmitted;
  }
  kept.push_back(std::move(reading));
  if (kept.size() > kKeptReadings) {
    // The 65th entry drops index 32: the first 32 stay, and so do the newest 32.
    kept.erase(kept.begin() + kKeptReadings / 2);
    ++record.readingsOmitted;
  }
}

void keepFrame(StepRecord& record, StepFrame frame) {
  // The setpoint, its acknowledgement and the first queries and replies; the
  // rest of the head goes to the last ones.
  constexpr std::size_t kFirstFrames = 8;
  std::vector<StepFrame>& kept = record.frames;
  kept.push_back(std::move(frame));
  if (kept.size() > kKeptFrames) {
    // At 41 frames index 8 goes, which leaves the first 8 and the newest 32.
    kept.erase(kept.begin() + kFirstFrames);
    ++record.framesOmitted;
  }
}

}  // namespace mkq
