// The cycle log's names that the live page reads, in one place: the
// journal's record of each run and the page's script both take them from
// here, so that a field renamed in the log is one line to change.
#pragma once

#include <string_view>

#include "common/cycle_log_format.h"

namespace mkq::live::field {

namespace log = cycle_log::field;

// Every object: its kind ("start", "step", "end"), its run and, of a
// bench, its unit's place and device.
inline constexpr std::string_view record = log::record;
inline constexpr std::string_view run = log::run;
inline constexpr std::string_view unit = log::unit;
inline constexpr std::string_view device = log::device;
inline constexpr std::string_view seq = "seq";  // the object's count within its run, from 1

// The start record.
inline constexpr std::string_view plan = log::plan;
inline constexpr std::string_view planName = log::planName;  // in "plan"
inline constexpr std::string_view planned = log::steps;      // in "plan": the steps planned
inline constexpr std::string_view meta = log::meta;
inline constexpr std::string_view identity = "identity";  // the unit's own keys:
inline constexpr std::string_view serial = "serial";      //   in "identity"
inline constexpr std::string_view station = "station";
inline constexpr std::string_view operatorName = "operator";

// A step record.
inline constexpr std::string_view step = log::step;  // its number in the run
inline constexpr std::string_view attempt = "attempt";
inline constexpr std::string_view stepName = log::stepName;
inline constexpr std::string_view setpoint = log::setpoint;
inline constexpr std::string_view reading = log::reading;  // the step's last, or of its last reading
inline constexpr std::string_view statusLetter = log::statusLetter;
inline constexpr std::string_view direction = "direction";  // "up", "down" or null
inline constexpr std::string_view deviation = log::deviation;
inline constexpr std::string_view tolerance = log::tolerance;
inline constexpr std::string_view marginal = log::marginal;
inline constexpr std::string_view readings = log::readings;
inline constexpr std::string_view reasonText = log::reasonText;

// A step record's and the end record's verdict.
inline constexpr std::string_view verdict = log::verdict;
// The end record: why the run ended.
inline constexpr std::string_view end = log::end;

}  // namespace mkq::live::field

namespace mkq::live::record {
inline constexpr std::string_view start = cycle_log::record::start;
inline constexpr std::string_view step = cycle_log::record::step;
inline constexpr std::string_view end = cycle_log::record::end;
}  // namespace mkq::live::record

// The live page's own names: its events' types beside the default one (a
// log object), and the fields of the state a late viewer gets.
namespace mkq::live::event {
inline constexpr std::string_view state = "state";
inline constexpr std::string_view finished = "finished";
}  // namespace mkq::live::event

namespace mkq::live::state {
inline constexpr std::string_view runs = "runs";        // in the order of the units
inline constexpr std::string_view run = "run";          // a run's name
inline constexpr std::string_view earlier = "earlier";  // steps before those given, counted by verdict
inline constexpr std::string_view objects = "objects";  // its start, its last steps, its end
inline constexpr std::string_view finished = "finished";
}  // namespace mkq::live::state
