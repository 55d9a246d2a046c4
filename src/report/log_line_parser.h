// LogLineParser: one line of the cycle log parsed into a JSON object as it
// streams past, without ever holding the line itself, and within a bound:
// of a step's readings the first ones and the last are kept and the rest
// counted, and a line that would take more than the bound to hold (a text
// of megabytes, an object of a million keys) is given up and named. So no
// line, however long, can take the memory the rest of the log needs.
#pragma once

#include <cstddef>
#include <optional>
#include <streambuf>
#include <string>

#include <nlohmann/json.hpp>

namespace mkq::report {

class LogLineParser {
 public:
  // Of an array of readings (a top-level "readings"), the first kKeptReadings
  // - 1 and the last are kept.
  static constexpr std::size_t kKeptReadings = 64;
  // A line may hold this much (its texts' bytes, and a few dozen bytes for
  // each value) once its readings are cut.
  static constexpr std::size_t kMostHeldBytes = std::size_t{8} << 20;

  enum class Outcome {
    object,      // a JSON value was read: value()
    blank,       // nothing but blanks
    notJson,     // errorByte(): where the parser stopped
    outOfRange,  // a number beyond what a double holds
    tooLarge,    // more than kMostHeldBytes to hold
    noMemory,    // the memory ran out while it was read
  };

  explicit LogLineParser(std::streambuf& in) : in_(in) {}

  // Reads the next line; false at the end of the log.
  bool next();

  Outcome outcome() const { return outcome_; }
  // Whether the line had its line end (the last one may have lost it in a crash).
  bool ended() const { return ended_; }
  std::size_t bytes() const { return bytes_; }  // the line's length
  std::size_t errorByte() const { return errorByte_; }
  // The value read, and how many readings of its "readings" were left out.
  nlohmann::json& value() { return value_; }
  std::size_t readingsLeftOut() const { return readingsLeftOut_; }

 private:
  friend class LineCharacters;
  friend class BoundedDomBuilder;

  // The line's characters, up to and without its line end.
  bool atLineEnd();
  char current() { return static_cast<char>(in_.sgetc()); }
  void advance() {
    in_.sbumpc();
    ++bytes_;
  }
  void skipRestOfLine();

  std::streambuf& in_;
  Outcome outcome_ = Outcome::blank;
  bool ended_ = false;
  std::size_t bytes_ = 0;
  std::size_t errorByte_ = 0;
  std::size_t readingsLeftOut_ = 0;
  nlohmann::json value_;
};

}  // namespace mkq::report
