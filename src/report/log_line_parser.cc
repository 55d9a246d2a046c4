#include "report/log_line_parser.h"

#include <iterator>
#include <new>
#include <vector>

#include "common/cycle_log_format.h"

namespace mkq::report {

// The line's characters as the JSON parser takes them: it ends at the line
// end (or the log's), which it never consumes.
class LineCharacters {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  LineCharacters() = default;  // the end of the line
  explicit LineCharacters(LogLineParser* line) : line_(line) {}

  char operator*() const { return line_->current(); }
  LineCharacters& operator++() {
    line_->advance();
    return *this;
  }
  LineCharacters operator++(int) {
    LineCharacters before = *this;
    line_->advance();
    return before;
  }
  bool operator==(const LineCharacters& other) const { return atEnd() == other.atEnd(); }

 private:
  bool atEnd() const { return !line_ || line_->atLineEnd(); }
  LogLineParser* line_ = nullptr;
};

// Builds the line's value as the parser hands it over, as the library's own
// builder does, and keeps count of what it holds: past the bound it gives
// the line up. Of the readings it keeps the first and the last ones.
class BoundedDomBuilder {
 public:
  using Json = nlohmann::json;

  explicit BoundedDomBuilder(LogLineParser& line) : line_(line) {}

  LogLineParser::Outcome outcome() const { return outcome_; }

  bool null() { return add(Json(nullptr), 0); }
  bool boolean(bool value) { return add(Json(value), 0); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value), 0); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value), 0); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return add(Json(value), 0); }
  bool string(Json::string_t& value) {
    const std::size_t size = value.size();
    return add(Json(std::move(value)), size);
  }
  bool binary(Json::binary_t& value) {
    const std::size_t size = value.size();
    return add(Json(std::move(value)), size);
  }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& name) {
    if (!charge(name.size())) return false;
    nextIsReadings_ = stack_.size() == 1 && name == cycle_log::field::readings;
    member_ = &(*stack_.back())[name];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    line_.errorByte_ += position;
    // 406: a number that no double holds (1e400), valid JSON all the same.
    outcome_ = error.id == 406 ? LogLineParser::Outcome::outOfRange : LogLineParser::Outcome::notJson;
    return false;
  }

 private:
  static constexpr std::size_t kValueBytes = 32;  // what a value takes besides its text

  bool charge(std::size_t bytes) {
    held_ += kValueBytes + bytes;
    if (held_ <= LogLineParser::kMostHeldBytes) return true;
    outcome_ = LogLineParser::Outcome::tooLarge;
    return false;
  }

  // Where the next value goes: the root, the end of an array, or the member
  // its key named.
  Json* place(Json&& value) {
    if (stack_.empty()) {
      line_.value_ = std::move(value);
      return &line_.value_;
    }
    Json& container = *stack_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool add(Json&& value, std::size_t bytes) {
    if (!charge(bytes)) return false;
    nextIsReadings_ = false;
    place(std::move(value));
    return placed();
  }

  bool open(Json&& container) {
    if (!charge(0)) return false;
    const bool readings = nextIsReadings_ && container.is_array();
    nextIsReadings_ = false;
    stack_.push_back(place(std::move(container)));
    if (!readings) return true;
    readings_ = stack_.back();
    elementStart_ = held_;
    return true;
  }

  bool close() {
    stack_.pop_back();
    return placed();
  }

  // A value is complete: where it is one of the readings past the first
  // ones, the one before it gives way, so that the first and the last stay.
  bool placed() {
    if (!readings_ || stack_.size() != 2 || stack_.back() != readings_) return true;
    const std::size_t elementBytes = held_ - elementStart_;
    if (readings_->size() > LogLineParser::kKeptReadings) {
      readings_->erase(readings_->begin() + static_cast<std::ptrdiff_t>(LogLineParser::kKeptReadings - 1));
      held_ -= lastBytes_;
      ++line_.readingsLeftOut_;
    }
    lastBytes_ = elementBytes;
    elementStart_ = held_;
    return true;
  }

  LogLineParser& line_;
  LogLineParser::Outcome outcome_ = LogLineParser::Outcome::object;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  std::size_t held_ = 0;
  bool nextIsReadings_ = false;
  Json* readings_ = nullptr;      // the top-level "readings", once it is open
  std::size_t elementStart_ = 0;  // what was held when the reading under way began
  std::size_t lastBytes_ = 0;     // what the last reading kept takes
};

bool LogLineParser::atLineEnd() {
  const int c = in_.sgetc();
  return c == std::streambuf::traits_type::eof() || c == '\n';
}

void LogLineParser::skipRestOfLine() {
  while (!atLineEnd()) advance();
  ended_ = in_.sgetc() == '\n';
  if (ended_) in_.sbumpc();
}

bool LogLineParser::next() {
  using Traits = std::streambuf::traits_type;
  bytes_ = errorByte_ = readingsLeftOut_ = 0;
  value_ = nullptr;
  for (int c = in_.sgetc(); c == ' ' || c == '\t' || c == '\r'; c = in_.sgetc()) advance();
  if (atLineEnd()) {
    if (in_.sgetc() == Traits::eof() && bytes_ == 0) return false;
    outcome_ = Outcome::blank;
    skipRestOfLine();
    return true;
  }
  errorByte_ = bytes_;
  try {
    BoundedDomBuilder builder(*this);
    nlohmann::json::sax_parse(LineCharacters(this), LineCharacters(), &builder);
    outcome_ = builder.outcome();
  } catch (const std::bad_alloc&) {
    outcome_ = Outcome::noMemory;
  }
  if (outcome_ != Outcome::object) value_ = nullptr;
  skipRestOfLine();
  return true;
}

}  // namespace mkq::report
