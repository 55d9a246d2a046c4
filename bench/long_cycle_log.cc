// long-cycle-log: a long cycle log for measuring 807qmk-report, written by
// the program's own cycle log writer so that it is the program's format.
//
//   long-cycle-log CYCLES FILE            one dialogue's run of CYCLES cycles
//   long-cycle-log --units N STEPS FILE   a test plan run on N units at once,
//                                         STEPS steps on each
//
// The same log for the same arguments every time: a fixed instant and a
// fixed sequence of dice. Now and then the unit refuses a setpoint or
// answers with a fault letter, as units on a bench do overnight.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "cycle/cycle_record.h"
#include "cycle/step_record.h"
#include "runtime/cycle_log.h"

namespace {

using namespace std::chrono;

// A 64-bit linear congruential generator with a fixed seed. Each call moves the one state on, so
// adding, removing or reordering a throw changes the values drawn after it.
class Dice {
 public:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The upper 31 bits are kept because the low bits of such a generator repeat after short
    // periods.
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  bool oneIn(std::uint32_t n) { return next() % n == 0; }
  // `high` itself is not reached: between(5, 40) runs from 5 to 39.9965.
  double between(double low, double high) { return low + (high - low) * (next() % 10000) / 10000.0; }

 private:
  std::uint64_t state_ = 807;
};

struct Status {
  char letter;
  const char* text;
};
constexpr Status kFine = {'Z', " "};
// The picks below use `next() % 4`, so that 4 has to follow the number of rows here.
constexpr Status kFaults[] = {{'A', " Allgemeiner Fehler "},
                              {'B', " Fehler beim Einlesen"},
                              {'C', " Fehler beim Motor"},
                              {'D', " Fehler beim Einlesen und Motor"}};

// Zero-padded and cut to the last six digits: 1250 gives "001250", 1000000 gives "000000".
std::string sixDigits(long value) {
  char text[16];
  std::snprintf(text, sizeof text, "%06ld", value % 1000000);
  return text;
}

const system_clock::time_point kStarted = system_clock::time_point(seconds(1798012800));

system_clock::time_point at(double ms) {
  return kStarted + duration_cast<system_clock::duration>(duration<double, std::milli>(ms));
}

void writeDialogue(std::ofstream& out, long cycles) {
  const std::string run = "4711-1798012800000";
  out << mkq::CycleLog::startLine(run, kStarted, "/dev/ttyUSB0", "0.1.0");
  Dice dice;
  std::string reading = "000000";
  double elapsedMs = 0;
  for (long number = 1; number <= cycles; ++number) {
    mkq::CycleRecord record;
    record.number = static_cast<int>(number);
    // The sweep climbs by 1250 a cycle and wraps: cycle 1 sets 001250, cycle 799 sets 998750 and
    // cycle 800 is back at 000000.
    long value = dice.oneIn(50) ? static_cast<long>(dice.next() % 1000000) : (number * 1250L) % 1000000;
    record.setpoint = sixDigits(value);
    record.start = at(elapsedMs);
    record.acknowledged = !dice.oneIn(250);
    record.acknowledgement = record.acknowledged ? "\x06" : "\x15";
    if (record.acknowledged) reading = record.setpoint;  // a refused setpoint leaves the decade standing
    Status status = dice.oneIn(150) ? kFaults[dice.next() % 4] : kFine;
    record.reading = reading;
    record.statusLetter = std::string(1, status.letter);
    record.statusText = std::string(status.text);
    // An octal escape ends after three digits, so "\00200" is the byte 2 followed by the text
    // "00"; a hex escape would swallow the zeros. For reading 001250 and letter Z the reply is
    // byte 2, "00001250 Z", byte 3.
    record.reply =
        std::string("\00200").append(reading).append(" ").append(record.statusLetter).append("\003");
    record.acknowledgementMs = dice.between(1.9, 2.6);
    record.pauseMs = dice.between(1000.0, 1009.9);
    record.replyMs = dice.between(12.4, 13.3);
    record.cycleMs = record.acknowledgementMs + record.pauseMs + record.replyMs + dice.between(0.3, 0.9);
    // The extra 5 to 40 ms delays the next start but is not part of the cycle's own time.
    elapsedMs += record.cycleMs + dice.between(5, 40);
    out << mkq::CycleLog::cycleLine(run, record);
  }
  out << mkq::CycleLog::endLine(run, at(elapsedMs), static_cast<int>(cycles), mkq::RunEnd{});
}

// A line of one unit's run with the fields that name the unit added.
std::string ofUnit(const std::string& line, int unit, const std::string& device, const std::string& bench) {
  // The line is parsed and written anew, so its keys come out in alphabetical order, and a field
  // already named like one of these is overwritten. dump() ends without a line break, hence the
  // one added.
  nlohmann::json object = nlohmann::json::parse(line);
  object["unit"] = unit;
  object["device"] = device;
  object["device_hex"] = mkq::hexOf(device);
  object["bench"] = bench;
  return object.dump() + "\n";
}

// Every unit sweeps the same setpoints; unit 2 reads two counts high and
// fails where that is outside the tolerance.
void writeUnits(std::ofstream& out, int units, long steps) {
  const std::string bench = "4711-1798012800000";
  // One generator serves the units in turn, so a higher unit count leaves the lines of the earlier
  // units as they were.
  Dice dice;
  mkq::PlanStart plan{
      "overnight", "overnight.toml", std::string(64, 'a'), static_cast<std::size_t>(steps), {}};
  for (int unit = 1; unit <= units; ++unit) {
    const std::string run = bench + "-" + std::to_string(unit);
    const std::string device = "/dev/ttyUSB" + std::to_string(unit - 1);
    out << ofUnit(mkq::CycleLog::planStartLine(run, kStarted, device, "0.1.0", plan), unit, device, bench);
    // Each unit's clock starts again at zero: the runs overlap in time although their lines stand
    // one block after another in the file.
    double elapsedMs = 0;
    mkq::Verdict worst = mkq::Verdict::pass;
    for (long number = 1; number <= steps; ++number) {
      mkq::StepRecord record;
      record.step.number = static_cast<int>(number);
      record.step.planStep = 1;
      // Twenty setpoints make one pass: steps 1 to 20 are repeat 1 with 005000 to 100000, step 21
      // opens repeat 2 at 005000 again.
      record.step.repeat = static_cast<int>((number - 1) / 20 + 1);
      record.setpoint = sixDigits(((number - 1) % 20 + 1) * 5000);
      record.start = at(elapsedMs);
      // The range tests below spell this 2 out as -2 and 2, so they have to change with it.
      record.toleranceCounts = 2;
      record.acknowledgementReceived = true;
      record.acknowledged = !dice.oneIn(500);
      record.acknowledgement = record.acknowledged ? "\x06" : "\x15";
      record.acknowledgedAtMs = dice.between(1.9, 2.6);
      // Unit 2 is off by 2 or 3, the others by -1, 0 or 1. The cast comes before the subtraction
      // because 0 - 1 would wrap in unsigned arithmetic.
      long offset =
          unit == 2 ? 2 + static_cast<long>(dice.next() % 2) : static_cast<long>(dice.next() % 3) - 1;
      std::string reading = sixDigits(std::atol(record.setpoint.c_str()) + offset);
      Status status = dice.oneIn(300) ? kFaults[dice.next() % 4] : kFine;
      std::string reply =
          std::string("\00200").append(reading).append(" ").append(1, status.letter).append("\003");
      double settle = dice.between(900, 1100);
      record.readings.push_back({settle, reply, reading, std::string(1, status.letter), offset, offset == 0,
                                 offset >= -2 && offset <= 2});
      // In order of time: the acknowledgement comes by 2.6 ms, the query no earlier than 888 ms,
      // the reply 12 ms after it.
      record.frames = {{0, true, "setpoint"},
                       {record.acknowledgedAtMs, false, record.acknowledgement},
                       {settle - 12, true, "query"},
                       {settle, false, reply}};
      record.deviation = offset;
      if (offset >= -2 && offset <= 2) record.settleMs = settle;
      record.durationMs = settle + dice.between(1, 3);
      // A refusal is tested first, so a refused step with an offset of 3 is reported as refused. A
      // fault letter by itself does not touch the verdict.
      if (!record.acknowledged) {
        record.verdict = mkq::Verdict::fail;
        record.reason = mkq::StepReason::refused;
      } else if (offset < -2 || offset > 2) {
        record.verdict = mkq::Verdict::fail;
        record.reason = mkq::StepReason::outOfTolerance;
      }
      worst = mkq::worse(worst, record.verdict);
      elapsedMs += record.durationMs;
      out << ofUnit(mkq::CycleLog::stepLine(run, record), unit, device, bench);
    }
    mkq::PlanEnd end{worst, static_cast<std::size_t>(steps), static_cast<std::size_t>(steps), std::nullopt, 0,
                     ""};
    out << ofUnit(mkq::CycleLog::planEndLine(run, at(elapsedMs), end), unit, device, bench);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string first = argc > 1 ? argv[1] : "";
  if (!(argc == 3 || (argc == 5 && first == "--units"))) {
    std::fprintf(stderr, "usage: long-cycle-log CYCLES FILE | long-cycle-log --units N STEPS FILE\n");
    return 2;
  }
  std::ofstream out(argv[argc - 1], std::ios::binary | std::ios::trunc);
  if (argc == 3)
    writeDialogue(out, std::atol(argv[1]));
  else
    writeUnits(out, std::atoi(argv[2]), std::atol(argv[3]));
  // Closing first flushes the buffer, so a write that fails only then is still seen by the test,
  // as is a file that never opened.
  out.close();
  if (!out) {
    std::fprintf(stderr, "long-cycle-log: cannot write %s\n", argv[argc - 1]);
    return 1;
  }
  return 0;
}
