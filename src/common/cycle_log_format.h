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
//   1: the dialogue's runs: start, cycle, end.
//   2: a run of a test plan: the plan and the --meta pairs in the start
//      record, a step record per step, the verdict in the end record.
//   3: a plan's run with its run's UUID, each object's sequence number,
//      the unit's identity in the start record, and a step record per
//      attempt with the direction the motor came from, the final reading
//      and status letter, every limit of the plan (stable_ms and retry
//      too) and its readings bounded (readings_omitted).
// A run is written in the lowest version that holds it, so the dialogue's
// logs stay as they were: kFormat is the dialogue's, kPlanFormat the first
// of a plan's runs, kIdentityFormat the one they are written in, and
// kNewestFormat the highest a reader of this build reads.
inline constexpr int kFormat = 1;
inline constexpr int kPlanFormat = 2;
inline constexpr int kIdentityFormat = 3;
inline constexpr int kNewestFormat = 3;

// The program that writes the log, in the start record's "program".
inline constexpr std::string_view kProgram = "807qmk";

// The kinds of record, in "record".
namespace record {
inline constexpr std::string_view start = "start";
inline constexpr std::string_view cycle = "cycle";
inline constexpr std::string_view end = "end";
inline constexpr std::string_view step = "step";  // format 2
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

// Format 2: a run of a test plan.
// The start record: the plan, an object of its own, and the --meta pairs,
// an object of key and value (as given, UTF-8 where they are) with its
// twin "meta_hex" holding the exact bytes of each value.
inline constexpr std::string_view plan = "plan";
inline constexpr std::string_view planName = "name";  // in "plan": the plan's name
inline constexpr std::string_view planFile = "file";  // in "plan": the path given, and file_hex
inline constexpr std::string_view sha256 = "sha256";  // in "plan": of the file's bytes
inline constexpr std::string_view steps = "steps";    // in "plan": planned; in the end record: run
inline constexpr std::string_view meta = "meta";
// A step record; "setpoint", "ack", "ack_byte", "ack_ms", "pause_ms",
// "reply_ms", "status_text", "failure", "failure_text" and "signal" as
// above (the last three only where the step has them).
inline constexpr std::string_view step = "step";  // its number in the run, from 1
inline constexpr std::string_view attempt =
    "attempt";  // format 3: 1 for a step's first run, each retry the next
inline constexpr std::string_view planStep = "plan_step";  // its [[step]] in the plan, from 1
inline constexpr std::string_view repeat = "repeat";       // which pass over it, from 1
inline constexpr std::string_view pass = "pass";           // "up" or "down" on a sweep, else null
// Format 3: "up" or "down", the way the motor last moved, from the reading
// before the step on; null where it did not move; "unseen" where no reading
// before the step was known and the step's readings never changed.
inline constexpr std::string_view direction = "direction";
inline constexpr std::string_view stepName = "name";        // the plan's name for it, or null
inline constexpr std::string_view tolerance = "tolerance";  // counts either side at this setpoint
inline constexpr std::string_view marginal = "marginal";    // counts, or null
inline constexpr std::string_view settleTimeoutMs = "settle_timeout_ms";
inline constexpr std::string_view queryIntervalMs = "query_interval_ms";
inline constexpr std::string_view stableMs = "stable_ms";  // format 3, as retry
inline constexpr std::string_view retry = "retry";
// Format 3 also has the last reading's "reading" and "status_letter" (texts,
// or null where there was none) in the step record itself.
inline constexpr std::string_view readings = "readings";  // an array of reading objects:
inline constexpr std::string_view ms = "ms";              //   since the acknowledgement,
// and "reply", "reading", "status_letter" and "deviation" (below, or null).
// From format 3 the first, each that changed and the last, at most 64;
inline constexpr std::string_view readingsOmitted = "readings_omitted";  // how many others there were
inline constexpr std::string_view settleMs = "settle_ms";                // within the tolerance from, or null
inline constexpr std::string_view exactMs = "exact_ms";                  // on the setpoint from, or null
inline constexpr std::string_view deviation = "deviation";  // reading minus setpoint, or null (a refusal)
inline constexpr std::string_view stepMs = "step_ms";
inline constexpr std::string_view verdict = "verdict";  // "pass", "marginal", "fail", "error", "aborted"
inline constexpr std::string_view reason = "reason";    // "out-of-tolerance" and so on
inline constexpr std::string_view reasonText = "reason_text";  // the reason in English words
// The end record of a plan's run: "verdict", "steps" (run) and
inline constexpr std::string_view planned = "planned";
inline constexpr std::string_view lost = "lost";  // why a record of the run was lost, if one was
// Why the results store did not get every object of the run, if it did
// not (the log then waits for it): the store named without its password.
inline constexpr std::string_view unstored = "unstored";
// A plan's run on several units at once: each unit's records are a run of
// their own, and every object of such a run (start, step, end) also has
// "unit", "device" with "device_hex" (as the start record has them) and
// "bench". A run on one unit alone has none of the three.
inline constexpr std::string_view unit = "unit";    // its device's place on the command line, from 1
inline constexpr std::string_view bench = "bench";  // the same for all units of one invocation

// Format 3. Every object of a plan's run: "run" is a random UUID
// (lowercase 8-4-4-4-12), as is a bench's "bench", and
inline constexpr std::string_view seq =
    "seq";  // 1 for the start, each step record the next, the end the last
// The start record: the unit's own keys, an object of key and value with
// its twin "identity_hex" (as "meta" has "meta_hex").
inline constexpr std::string_view identity = "identity";
inline constexpr std::string_view station = "station";  // in "identity": always, the host name unless given
inline constexpr std::string_view serial = "serial";    // in "identity": unique among a bench's units
inline constexpr std::string_view operatorKey = "operator";  // in "identity"
}  // namespace field

// The field with the exact bytes of text field `name`.
inline std::string hexField(std::string_view name) { return std::string(name) + "_hex"; }

}  // namespace mkq::cycle_log
