#include "cycle_log_generator.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "cycle/cycle_record.h"
#include "records/log_lines.h"

namespace bench {
namespace {

// A fixed sequence, so that every run of the benchmark reports on the same log.
class Dice {
 public:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  // True once in `n` throws on average.
  bool oneIn(std::uint32_t n) { return next() % n == 0; }
  // Between `low` and `high`.
  double between(double low, double high) { return low + (high - low) * (next() % 10000) / 10000.0; }

 private:
  std::uint64_t state_ = 807;
};

constexpr char kAck = 0x06;
constexpr char kNak = 0x15;

// The fault letters a unit answers with, and the program's text for each.
struct Status {
  char letter;
  const char* text;
};
constexpr Status kFine = {'Z', " "};
constexpr Status kFaults[] = {{'A', " Allgemeiner Fehler "},
                              {'B', " Fehler beim Einlesen"},
                              {'C', " Fehler beim Motor"},
                              {'D', " Fehler beim Einlesen und Motor"}};

std::string sixDigits(long value) {
  char text[16];
  std::snprintf(text, sizeof text, "%06ld", value % 1000000);
  return text;
}

}  // namespace

bool writeCycleLog(const std::string& path, int cycles) {
  using namespace std::chrono;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string run = "4711-1798012800000";
  // A night's run started at a fixed instant, so that every log is the same.
  const system_clock::time_point started = system_clock::time_point(seconds(1798012800));
  out << mkq::LogLines::startLine(run, started, "/dev/ttyUSB0", "0.1.0");
  Dice dice;
  std::string reading = "000000";
  double elapsedMs = 0;
  for (int number = 1; number <= cycles; ++number) {
    mkq::CycleRecord record;
    record.number = number;
    // The operator sweeps the decade up in steps, and now and then types a value of his own.
    long value = dice.oneIn(50) ? static_cast<long>(dice.next() % 1000000) : (number * 1250L) % 1000000;
    record.setpoint = sixDigits(value);
    record.start = started + duration_cast<system_clock::duration>(duration<double, std::milli>(elapsedMs));
    record.acknowledged = !dice.oneIn(250);
    record.acknowledgement = std::string(1, record.acknowledged ? kAck : kNak);
    // A refused setpoint leaves the decade where it stood.
    if (record.acknowledged) reading = record.setpoint;
    Status status = dice.oneIn(150) ? kFaults[dice.next() % 4] : kFine;
    record.reading = reading;
    record.statusLetter = std::string(1, status.letter);
    record.statusText = std::string(status.text);
    record.reply =
        std::string("\00200").append(reading).append(" ").append(record.statusLetter).append("\003");
    record.acknowledgementMs = dice.between(1.9, 2.6);
    record.pauseMs = dice.between(1000.0, 1009.9);
    record.replyMs = dice.between(12.4, 13.3);
    record.cycleMs = record.acknowledgementMs + record.pauseMs + record.replyMs + dice.between(0.3, 0.9);
    elapsedMs += record.cycleMs + dice.between(5, 40);  // the operator's typing
    out << mkq::LogLines::cycleLine(run, record);
  }
  mkq::RunEnd end;
  out << mkq::LogLines::endLine(
      run, started + duration_cast<system_clock::duration>(duration<double, std::milli>(elapsedMs)), cycles,
      end);
  out.close();
  return static_cast<bool>(out);
}

}  // namespace bench
