/*
 * Maps each reason to its fixed text for the records; the switch has no default, and a value
 * outside the enumeration leaves it and reads as "failure".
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

}  // namespace mkq
