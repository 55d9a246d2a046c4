// What the tests of the cycle log write and read back: a cycle whose reply
// holds every byte, a plan's step that settled after two readings, and a
// text field's bytes from its hexadecimal twin.
#pragma once

#include <chrono>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "cycle/cycle_record.h"
#include "cycle/step_record.h"

namespace mkq::testing {

// "2026-12-23T15:40:01.123+01:00", any such time.
inline const std::regex kIsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

inline std::string allBytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// Cycle 3, refused, its reply every byte there is.
inline CycleRecord sampleCycle() {
  CycleRecord record;
  record.number = 3;
  record.start = std::chrono::system_clock::now();
  record.setpoint = "000042";
  record.acknowledged = false;
  record.acknowledgement = "\x15";
  record.reply = allBytes();
  record.reading = "0\x9A<\"\\\x7F";
  record.statusLetter = std::string(1, '\0');
  record.acknowledgementMs = 1.23456;
  record.pauseMs = 1000.0004;
  record.replyMs = 12.5;
  record.cycleMs = 1014.9;
  return record;
}

// The bytes of a `name_hex` field.
inline std::string bytesOf(const nlohmann::json& hex) {
  std::string text = hex.get<std::string>(), bytes;
  for (std::size_t i = 0; i < text.size(); i += 2)
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

// A step of a plan that settled after two readings: the frames as they
// went, two readings, the second on the setpoint.
inline StepRecord sampleStep() {
  StepRecord record;
  record.step.number = 4;
  record.step.planStep = 2;
  record.step.repeat = 1;
  record.step.pass = SweepDirection::down;
  record.step.name = "range";
  record.step.rules.settleTimeoutMs = 5000;
  record.setpoint = "000300";
  record.start = std::chrono::system_clock::now();
  record.toleranceCounts = 2;
  record.acknowledgementReceived = true;
  record.acknowledged = true;
  record.acknowledgement = "\x06";
  record.acknowledgedAtMs = 1.5;
  record.frames = {{0.25, true,
                    "\x04"
                    "00pw\x02"
                    "000300\x03\r"},
                   {1.5, false, "\x06"},
                   {1001.5, true,
                    "\x04"
                    "00pr\x05\r"},
                   {1013.5, false,
                    "\x02"
                    "00000303 Z\x03"},
                   {1201.5, true,
                    "\x04"
                    "00pr\x05\r"},
                   {1214, false,
                    "\x02"
                    "00000300 Z\x03"}};
  record.readings = {{1012,
                      "\x02"
                      "00000303 Z\x03",
                      "000303", "Z", 3, false, false},
                     {1212.5,
                      "\x02"
                      "00000300 Z\x03",
                      "000300", "Z", 0, true, true}};
  record.settleMs = 1212.5;
  record.exactMs = 1212.5;
  record.deviation = 0;
  record.durationMs = 1214.25;
  return record;
}

}  // namespace mkq::testing
