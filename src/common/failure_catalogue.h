// The failure catalogue: the German text the report shows for each failure
// number, and in English what each failure the program raises means. Every
// record of a run (the report, the log, the JUnit file, the lines on the
// screen and on standard error) takes a failure's words from here.
#pragma once

#include <string>
#include <string_view>

#include "common/failure_numbers.h"

namespace mkq {

// The catalogue text of a failure number in code page 437, as the report
// shows it, or the fallback text for a number the catalogue lacks.
std::string_view messageText(FailureNumber number);
// The same text in UTF-8: "Laufzeitfehler am Gerät".
std::string messageTextInUtf8(FailureNumber number);
// "failure 24: Laufzeitfehler am Gerät": the number and its text in UTF-8.
std::string failureNamed(FailureNumber number);
// What a failure the program raises means, in English ("device not
// available"); empty for a number it never raises.
std::string_view englishMeaning(FailureNumber number);

}  // namespace mkq
