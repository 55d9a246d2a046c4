#include "decade_unit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace decade_sim {
namespace {

constexpr std::string_view kSetpointHead = "\00400pw\002";
constexpr std::string_view kQueryLine = "\00400pr\005";
constexpr std::size_t kDigits = 6;

// The motor moves in steps (100 ms unless told otherwise) and closes a fifth
// of the remaining distance per step: about 90 % per second, so a reading
// shown every second or so visibly approaches, yet the full range is covered
// in about six seconds.
constexpr int kStepDivisor = 5;

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string sixDigits(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%06d", value);
  return text;
}

}  // namespace

DecadeUnit::DecadeUnit(UnitOptions options, Clock clock)
    : options_(std::move(options)), clock_(std::move(clock)), motorTime_(clock_()) {}

std::string DecadeUnit::feed(std::string_view bytes) {
  std::string out;
  for (char byte : bytes) {
    if (streaming_) continue;  // a unit stuck sending does not listen
    if (byte != kCr) {
      if (line_.size() < kMaxLine) {
        line_ += byte;
      } else {
        lineTooLong_ = true;
      }
      continue;
    }
    trace("frame  " + describeBytes(line_));
    std::string answer = lineTooLong_ ? withExtraByte(kNak) : answerLine(line_);
    line_.clear();
    lineTooLong_ = false;
    if (options_.silent) {
      trace("answer none (silent)");
    } else if (streaming_) {
      trace("answer endless stream without ETX");
    } else {
      trace("answer " + describeBytes(answer));
      out += answer;
    }
  }
  return out;
}

std::string DecadeUnit::answerLine(std::string_view line) {
  if (line == kQueryLine) return answerQuery();
  if (line.starts_with(kSetpointHead)) ++cycle_;
  if (line.size() == kSetpointHead.size() + kDigits + 1 && line.starts_with(kSetpointHead) &&
      line.back() == kEtx) {
    return answerSetpoint(line.substr(kSetpointHead.size(), kDigits));
  }
  return withExtraByte(kNak);
}

std::string DecadeUnit::answerSetpoint(std::string_view digits) {
  if (!allDigits(digits) || options_.nakSetpoints || options_.silent) return withExtraByte(kNak);
  advanceMotor();  // the motor ran towards the old setpoint until now
  const int setpoint = std::stoi(std::string(digits));
  int target = std::clamp(setpoint + options_.offset, 0, kHighest);
  // Play in the drive: the motor stops short of where it was sent, on the
  // side it came from, but never turns back for it.
  if (target > reading_) {
    target = std::max(target - options_.backlash, reading_);
  } else if (target < reading_) {
    target = std::min(target + options_.backlash, reading_);
  }
  target_ = target;
  return withExtraByte(kAck);
}

// STX '0' '0' reading(6) ' ' status ETX: the client takes the reading from
// positions 4-9 and the status letter from position 11.
std::string DecadeUnit::answerQuery() {
  std::string reply;
  reply += kStx;
  reply += "00";
  reply += sixDigits(reading());
  reply += ' ';
  auto given = options_.statusAt.find(cycle_);
  reply += given != options_.statusAt.end() ? given->second : options_.status;
  if (options_.noEtx && !options_.silent) {
    // The same bytes over and over, as from a unit that lost its end marker.
    streaming_ = true;
    streamPattern_ = reply;
    streamPos_ = 0;
    return {};  // the caller pulls the stream at the pace of the line
  }
  reply += kEtx;
  return reply;
}

std::string DecadeUnit::withExtraByte(char answer) const {
  std::string out(1, answer);
  if (options_.extraByte) out += *options_.extraByte;
  return out;
}

int DecadeUnit::reading() {
  advanceMotor();
  return reading_;
}

void DecadeUnit::advanceMotor() {
  const auto now = clock_();
  const auto motorStep = std::max(options_.motorStep, std::chrono::milliseconds(1));
  while (now - motorTime_ >= motorStep) {
    const int distance = target_ - reading_;
    if (distance == 0) {
      if (options_.hunt == 0) break;
      // A servo that hunts overshoots where it would rest, and comes back.
      reading_ = std::min(target_ + options_.hunt, kHighest);
    } else {
      const int step = std::max(1, std::abs(distance) / kStepDivisor);
      reading_ += distance > 0 ? step : -step;
    }
    motorTime_ += motorStep;
  }
  // A motor at rest does not save up steps for the next move.
  if (reading_ == target_ && options_.hunt == 0) motorTime_ = now;
}

std::string DecadeUnit::streamBytes(std::size_t count) {
  std::string out;
  if (!streaming_ || streamPattern_.empty()) return out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out += streamPattern_[streamPos_];
    streamPos_ = (streamPos_ + 1) % streamPattern_.size();
  }
  return out;
}

void DecadeUnit::clientGone() {
  line_.clear();
  lineTooLong_ = false;
  streaming_ = false;
  streamPattern_.clear();
  streamPos_ = 0;
}

void DecadeUnit::trace(const std::string& line) {
  if (tracer_) tracer_(line);
}

std::string describeBytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    switch (c) {
      case kStx:
        out += "<STX>";
        break;
      case kEtx:
        out += "<ETX>";
        break;
      case kEot:
        out += "<EOT>";
        break;
      case kEnq:
        out += "<ENQ>";
        break;
      case kAck:
        out += "<ACK>";
        break;
      case kNak:
        out += "<NAK>";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "<%02X>", c);
          out += hex;
        }
    }
  }
  return out;
}

}  // namespace decade_sim
