// The cycle log's format, the one place that names it: its version, its
// records and their fields. The writer, the signal handler's end line, the
// reader and the report page all take it from here; the end record's
// "end" names the run's ending as run_ending.h does.
//
// One JSON object a line. Every record names its kind and its run, and has
// a time. A text comes twice: `name` with the characters its code page 437
// bytes show, and `name_hex` with the exact bytes.
#pragma once

#include <string>
#include <string_view>

#include "common/run_ending.h"

namespace mkq::cycle_log {

// The version of the format, in the start record's "format". A reader
// reads every version from 1 up to the one it knows; a record added later
// (and its version) goes below and into both sides.
inline constexpr int kFormat = 1;

// The program that writes the log, in the start record's "program".
inline constexpr std::string_view kProgram = "807qmk";

// The kinds of record, in "record".
namespace record {
inline constexpr std::string_view start = "start";
inline constexpr std::string_view cycle = "cycle";
inline constexpr std::string_view end = "end";
}  // namespace record

namespace field {
// Every record.
inline constexpr std::string_view record = "record";
inline constexpr std::string_view run = "run";
inline constexpr std::string_view time = "time";  // local ISO 8601 with milliseconds and the offset
// The start record.
inline constexpr std::string_view format = "format";
inline constexpr std::string_view program = "program";
inline constexpr std::string_view version = "version";
inline constexpr std::string_view device = "device";  // a text: the system's name, UTF-8 where it is
// A cycle record.
inline constexpr std::string_view cycle = "cycle";  // its number, 1 for the first
inline constexpr std::string_view setpoint = "setpoint";
inline constexpr std::string_view ack = "ack";           // true or false
inline constexpr std::string_view ackByte = "ack_byte";  // a text, as the others below
inline constexpr std::string_view reply = "reply";
inline constexpr std::string_view reading = "reading";
inline constexpr std::string_view statusLetter = "status_letter";
inline constexpr std::string_view statusText = "status_text";  // null, both of them, when none was shown
inline constexpr std::string_view ackMs = "ack_ms";            // milliseconds, to the microsecond
inline constexpr std::string_view pauseMs = "pause_ms";
inline constexpr std::string_view replyMs = "reply_ms";
inline constexpr std::string_view cycleMs = "cycle_ms";
// The end record.
inline constexpr std::string_view end = "end";  // the ending's name
inline constexpr std::string_view cycles = "cycles";
inline constexpr std::string_view failure = "failure";           // a failure's number
inline constexpr std::string_view failureText = "failure_text";  // a text: the report's
inline constexpr std::string_view signal = "signal";             // a signal's number
inline constexpr std::string_view signalName = "signal_name";    // "SIGTERM" and so on
}  // namespace field

// The field with the exact bytes of text field `name`.
inline std::string hexField(std::string_view name) { return std::string(name) + "_hex"; }

}  // namespace mkq::cycle_log
