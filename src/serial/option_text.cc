/*
 * Turns an option text into a ChannelSettings in one pass, stopping at the first thing it cannot
 * accept. The part before the first colon names the port. The rest is cut at commas into
 * capitalised fields: the first four are positional (speed, parity, data bits, stop bits), the
 * others are option words in free order. Whatever rejects the text ends in badText(), which does
 * not return, so the helpers can hand back plain values and no caller gets half-read settings.
 */
#include "serial/option_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.h"

namespace mkq {
namespace {

[[noreturn]] void badText() { failWith(FailureNumber::badFileName, Module::serial); }

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

// Empty fields are kept, so a trailing comma counts: "9600,N,8,1," gives a fifth field "", which
// readOptionText() rejects as an unknown word.
std::vector<std::string> fieldsOf(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    // At the last field comma is npos; npos - start is still no less than what remains, so
    // substr() takes the rest.
    fields.push_back(upper(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

// A decimal number of 1 to 5 digits, nothing else.
std::optional<int> numberOf(std::string_view digits) {
  // Five digits keep the value at 99999 or below, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

int requireNumber(std::string_view digits) {
  std::optional<int> value = numberOf(digits);
  if (!value) badText();
  return *value;
}

int portNumberOf(std::string_view name) {
  std::string upperName = upper(name);
  // The length is tested first: it makes index 3 valid and keeps "COM10" out.
  if (upperName.size() != 4 || upperName.compare(0, 3, "COM") != 0) badText();
  int number = upperName[3] - '0';
  if (number < 1 || number > 9) badText();
  return number;
}

// The field is in capitals by now.
Parity parityOf(std::string_view letter) {
  static constexpr std::pair<std::string_view, Parity> kLetters[] = {{"N", Parity::none},
                                                                     {"E", Parity::even},
                                                                     {"O", Parity::odd},
                                                                     {"S", Parity::space},
                                                                     {"M", Parity::mark}};
  for (const auto& [name, parity] : kLetters)
    if (letter == name) return parity;
  badText();
}

// Needs at least four fields; readOptionText() checks that before the call.
void readFormat(const std::vector<std::string>& fields, ChannelSettings& settings) {
  static constexpr std::array kSpeeds{75, 110, 150, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200};
  settings.speed = requireNumber(fields[0]);
  if (std::find(kSpeeds.begin(), kSpeeds.end(), settings.speed) == kSpeeds.end()) badText();

  settings.parity = parityOf(fields[1]);

  settings.dataBits = requireNumber(fields[2]);
  if (settings.dataBits < 5 || settings.dataBits > 8) badText();
  // Nine bits per character are more than the line can frame.
  if (settings.dataBits == 8 && settings.parity != Parity::none) badText();

  settings.stopBits = requireNumber(fields[3]);
  if (settings.stopBits != 1 && settings.stopBits != 2) badText();
}

// A time-out word: the letters, then optionally the milliseconds.
bool readTimeout(const std::string& word, std::string_view letters, int fallback, int& into) {
  if (word.compare(0, letters.size(), letters) != 0) return false;
  std::string_view digits = std::string_view(word).substr(letters.size());
  // Once the letters match, the rest has to be a number or nothing: "CSX" fails here and is not
  // tried as another word.
  into = digits.empty() ? fallback : requireNumber(digits);
  return true;
}

bool readQueueSize(const std::string& word, std::string_view letters, std::size_t& into) {
  int bytes = 0;
  // Read into a local first, so that the range is checked before the setting changes. A bare "RB"
  // gives 512, "RB0" fails.
  if (!readTimeout(word, letters, 512, bytes)) return false;
  if (bytes < 1 || bytes > 32767) badText();
  into = static_cast<std::size_t>(bytes);
  return true;
}

}  // namespace

ChannelSettings readOptionText(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) badText();
  ChannelSettings settings;
  settings.portNumber = portNumberOf(text.substr(0, colon));

  std::vector<std::string> fields = fieldsOf(text.substr(colon + 1));
  if (fields.size() < 4) badText();
  readFormat(fields, settings);

  // Makes the order of RS and CS irrelevant: "RS,CS500" and "CS500,RS" both end with 500 ms, while
  // RS alone gives 0.
  bool ctsGiven = false;
  std::optional<int> openTimeout;
  for (std::size_t i = 4; i < fields.size(); ++i) {
    const std::string& word = fields[i];
    int given = 0;
    if (word == "RS") {
      settings.rtsAsserted = false;
      // Without RTS the peer is not expected to answer with CTS.
      if (!ctsGiven) settings.ctsTimeoutMs = 0;
    } else if (word == "LF") {
      settings.lineFeedAfterCr = true;
    } else if (word == "PE") {
      settings.reportParityErrors = true;
    } else if (word == "BIN") {
      // Binary is the only data mode this channel has.
    } else if (readTimeout(word, "CS", 1000, settings.ctsTimeoutMs)) {
      ctsGiven = true;
    } else if (readTimeout(word, "DS", 1000, settings.dsrTimeoutMs) ||
               readTimeout(word, "CD", 0, settings.cdTimeoutMs) ||
               readQueueSize(word, "RB", settings.receiveQueueBytes) ||
               readQueueSize(word, "TB", settings.transmitQueueBytes)) {
    } else if (readTimeout(word, "OP", -1, given)) {
      // A bare "OP" comes back as -1 and leaves the open time-out to be derived below.
      if (given >= 0) openTimeout = given;
    } else {
      badText();  // also "ASC": this channel has no text mode
    }
  }
  // Worked out after the loop, since CD and DS may stand anywhere among the words. With neither
  // given it is 10 * max(0, 1000) = 10000 ms; "DS200,CD3000" gives 30000.
  settings.openTimeoutMs = openTimeout.value_or(10 * std::max(settings.cdTimeoutMs, settings.dsrTimeoutMs));
  return settings;
}

}  // namespace mkq
