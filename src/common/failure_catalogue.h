// The failure catalogue: the German text the report shows for each failure
// number, and in English what each failure the program raises means. Every
// record of a run (the report, the log, the JUnit file, the lines on the
// screen and on standard error) takes a failure's words from here.
#pragma once

#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/failure_numbers.h"

namespace mkq {

// The phrases of the report line, in code page 437: the text, " in ",
// "Modul ", the 8-character module-name field, " an Adresse ", the location.
inline constexpr std::string_view kReportIn = " in ";
inline constexpr std::string_view kReportModule = "Modul ";
inline constexpr std::string_view kReportModuleName = "807QMK  ";
inline constexpr std::string_view kReportAtAddress = " an Adresse ";

// The catalogue text of a failure number in code page 437, as the report
// shows it, or the fallback text for a number the catalogue lacks.
std::string_view messageText(FailureNumber number);
// The same text in UTF-8: "Laufzeitfehler am Gerät".
std::string messageTextInUtf8(FailureNumber number);
// "failure 24: Laufzeitfehler am Gerät": the number and its text in UTF-8.
std::string failureNamed(FailureNumber number);
// The report's line for a failure, in UTF-8: "Laufzeitfehler am Gerät in
// Modul 807QMK   an Adresse 3A21:00C8".
std::string reportLineInUtf8(FailureNumber number, FailureLocation where);
// What a failure the program raises means, in English ("device not
// available"); empty for a number it never raises.
std::string_view englishMeaning(FailureNumber number);

}  // namespace mkq
