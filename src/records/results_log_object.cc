/*
 * Makes each object of a run's log into a start, step or end with its key, or throws BadLogObject
 * saying what is wrong. readLine parses a line and hands it to read, which looks up the run's
 * state, has readRecord choose the reader for the record's kind, and sets the key last. The state
 * in runs_ carries over from object to object (the run's format, how many of its objects were
 * seen, its last reading), so one reader must be given a log's objects in file order. The small
 * field helpers do the type checks, so a wrong value is reported under its field's name.
 */
#include "records/results_log_object.h"

#include <array>
#include <cstdio>
#include <limits>

#include <nettle/sha1.h>
#include <nlohmann/json.hpp>

#include "common/cp437.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "records/results_log_fields.h"

namespace mkq::results {
namespace {

using Json = nlohmann::json;
namespace field = log::field;
namespace record = log::record;

// The namespace of the name-based UUIDs that format 2's runs and benches
// are stored under: made once for this program, never to change.
constexpr std::array<unsigned char, 16> kRunNamespace = {0x3c, 0x8e, 0x5a, 0x71, 0x0b, 0x6d, 0x4e, 0x92,
                                                         0xa4, 0x1f, 0x7c, 0x25, 0xd9, 0x60, 0x83, 0xbe};

// Whatever came from the file, fit to stand in a message on a terminal.
std::string printable(std::string_view text) {
  std::string shown;
  for (unsigned char c : text.substr(0, 80)) shown += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return shown;
}

// Being noreturn, it lets callers use an iterator or optional right after checking it, with no
// branch of their own for the failure.
[[noreturn]] void bad(const std::string& message) { throw BadLogObject(message); }

// Adds quotes and nothing else: a name that came from the file has to go through printable first,
// as keys and record kinds do here.
std::string named(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The reference points into `object` and lives no longer than it. A null counts as present here
// and is then refused by the type check in stringOf or wholeOf. On a value that is not an object,
// find gives the end, so the field is reported as missing.
const Json& fieldOf(const Json& object, std::string_view name) {
  auto found = object.find(name);
  if (found == object.end()) bad("it has no field " + named(name));
  return *found;
}

// Missing and null are the same to callers of this. Where they differ, as for the direction in
// readStep, the caller has to ask contains instead. The pointer points into `object`.
const Json* optionalField(const Json& object, std::string_view name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

// The type is checked before get, whose own exception would not name the field.
std::string stringOf(const Json& value, std::string_view name) {
  if (!value.is_string()) bad("field " + named(name) + " is not a string");
  return value.get<std::string>();
}

std::string stringField(const Json& object, std::string_view name) {
  return stringOf(fieldOf(object, name), name);
}

std::optional<std::string> optionalString(const Json& object, std::string_view name) {
  const Json* value = optionalField(object, name);
  if (value == nullptr) return std::nullopt;
  return stringOf(*value, name);
}

std::int64_t wholeOf(const Json& value, std::string_view name) {
  // A number written with a fraction is refused even when it is whole: 3.0 is parsed as a double.
  if (!value.is_number_integer()) bad("field " + named(name) + " is not a whole number");
  // The parser keeps non-negative whole numbers as unsigned, so 9223372036854775808 passes the
  // check above but would come out negative from the conversion below.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    bad("field " + named(name) + " is out of range");
  return value.get<std::int64_t>();
}

std::int64_t wholeField(const Json& object, std::string_view name) {
  return wholeOf(fieldOf(object, name), name);
}

std::optional<std::int64_t> optionalWhole(const Json& object, std::string_view name) {
  const Json* value = optionalField(object, name);
  if (value == nullptr) return std::nullopt;
  return wholeOf(*value, name);
}

std::optional<double> optionalNumber(const Json& object, std::string_view name) {
  const Json* value = optionalField(object, name);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number()) bad("field " + named(name) + " is not a number");
  return value->get<double>();
}

// The exact bytes of a text field, from its hexadecimal twin.
std::string bytesOf(const Json& object, std::string_view name) {
  // Only the hexadecimal twin is read, and it has to be there and not null. Callers for whom the
  // text may be missing test the twin first.
  const std::string hexName = cycle_log::hexField(name);
  std::optional<std::string> bytes = bytesOfHex(stringField(object, hexName));
  if (!bytes) bad("field " + named(hexName) + " is not hexadecimal");
  return *bytes;
}

// A text of the unit's where the log may have null for it.
std::optional<std::string> optionalUnitText(const Json& object, std::string_view name) {
  if (optionalField(object, cycle_log::hexField(name)) == nullptr) return std::nullopt;
  return storedUnitText(bytesOf(object, name));
}

// An object of key and value with its hexadecimal twin ("meta", "identity").
Pairs pairsOf(const Json& object, std::string_view name) {
  const std::string hexName = cycle_log::hexField(name);
  const Json* pairs = optionalField(object, hexName);
  Pairs result;
  // A missing or null object gives an empty list, while one unreadable value refuses the whole
  // record instead of dropping its pair.
  if (pairs == nullptr) return result;
  if (!pairs->is_object()) bad("field " + named(hexName) + " is not an object");
  for (const auto& [key, hex] : pairs->items()) {
    // A value that is not a string becomes "none" here, so it ends in the same error as bad
    // hexadecimal.
    std::optional<std::string> bytes = hex.is_string() ? bytesOfHex(hex.get<std::string>()) : std::nullopt;
    if (!bytes)
      bad("the value of " + named(printable(key)) + " in " + named(hexName) + " is not hexadecimal");
    result.emplace_back(storedText(key), storedText(*bytes));
  }
  return result;
}

// An optional sign and digits, as a number where it fits.
std::optional<std::int64_t> countOf(std::string_view text) {
  // The index of the first digit: 1 after a sign, otherwise 0.
  std::size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Catches the empty text and a lone sign. Eighteen digits are the limit because
  // 999999999999999999 fits in 64 signed bits and not every number of 19 digits does; leading
  // zeros count towards the 18.
  if (at == text.size() || text.size() - at > 18) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  // "-045" starts at index 1, adds up to 45 and gives -45; "+12" gives 12.
  return text[0] == '-' ? -value : value;
}

// Lower-case digits with dashes before bytes 4, 6, 8 and 10, the usual 8-4-4-4-12 form of 36
// characters.
std::string uuidText(const std::array<unsigned char, 16>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    constexpr char kDigits[] = "0123456789abcdef";
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // The year is taken to begin in March, so that a leap day falls at its very end and shifts no
  // other day. January and February belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // Division cuts towards zero, so years below 0 are moved first: January of year 0000 is year -1
  // here, and (-1 - 399) / 400 gives era -1 with 399 as the year in it.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Counted from 1 March as day 0: 1 January gives (153 * 10 + 2) / 5 = 306. For months after
  // February the -3 is added in unsigned arithmetic, which wraps round to the right small number.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days, and 719468 moves the zero to 1970. For 1970-01-01 the
  // year is 1969, so era 4, year 369 and day 306 of it: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// `count` digits at `at` as a number; none when they are not all digits.
std::optional<unsigned> digitsAt(std::string_view text, std::size_t at, std::size_t count) {
  // Text that is too short gives none, so callers can ask for any place without checking the
  // length themselves.
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// A step without readings gives an empty list. Within a reading, the hexadecimal twins of reply,
// reading and status letter are required, while the time falls back to 0 and the deviation to
// none.
std::vector<StoredReading> readingsOf(const Json& object) {
  std::vector<StoredReading> stored;
  const Json* readings = optionalField(object, field::readings);
  if (readings == nullptr) return stored;
  if (!readings->is_array()) bad("field " + named(field::readings) + " is not an array");
  stored.reserve(readings->size());
  for (const Json& one : *readings) {
    if (!one.is_object()) bad("a reading is not an object");
    StoredReading reading;
    reading.ms = optionalNumber(one, field::ms).value_or(0);
    reading.reply = storedUnitText(bytesOf(one, field::reply));
    reading.reading = storedUnitText(bytesOf(one, field::reading));
    reading.statusLetter = storedUnitText(bytesOf(one, field::statusLetter));
    reading.deviation = optionalWhole(one, field::deviation);
    stored.push_back(std::move(reading));
  }
  return stored;
}

// The step's final reading, with its status letter in `step`: format 3 has
// it at the top, format 2 as the last of its readings. Its bytes, or none.
std::optional<std::string> finalReadingOf(const Json& object, StepResult& step) {
  std::optional<std::string> bytes;
  // The twin is tested, so a null at the top counts as no reading there and the last of the list
  // is taken instead.
  if (optionalField(object, cycle_log::hexField(field::reading)) != nullptr) {
    bytes = bytesOf(object, field::reading);
    step.statusLetter = optionalUnitText(object, field::statusLetter);
  } else if (const Json* readings = optionalField(object, field::readings); readings && !readings->empty()) {
    // readStep has already run readingsOf on the same object, so by now the field is known to be
    // an array whose entries each have these twins.
    bytes = bytesOf(readings->back(), field::reading);
    step.statusLetter = storedUnitText(bytesOf(readings->back(), field::statusLetter));
  }
  if (bytes) step.reading = storedUnitText(*bytes);
  return bytes;
}

}  // namespace

std::optional<std::int64_t> epochMsOf(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fff](Z|+HH:MM|-HH:MM)
  auto year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
  auto hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
  // The digit checks have to come first: once `second` is found the text has at least 19
  // characters, so the places compared after it exist. A second of 60 is let through for leap
  // seconds and counts as the first of the next minute.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':' || *month < 1 ||
      *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t ms = 0;
  if (at < text.size() && text[at] == '.') {
    std::int64_t scale = 100;
    // ".123" adds 100, 20 and 3. From the fourth digit on the scale is 0, so finer fractions are
    // cut off, not rounded.
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      ms += (text[at] - '0') * scale;
      scale /= 10;
    }
  }
  std::int64_t offsetMinutes = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    auto offsetHours = digitsAt(text, at + 1, 2), offsetMins = digitsAt(text, at + 4, 2);
    if (!offsetHours || !offsetMins || text[at + 3] != ':') return std::nullopt;
    // "+01:00" gives 60 and "-05:30" gives -330, the sign applying to hours and minutes together.
    offsetMinutes = (text[at] == '-' ? -1 : 1) * static_cast<std::int64_t>(*offsetHours * 60 + *offsetMins);
    at += 6;
  } else {
    // A time without a zone is refused, since its place on the epoch's scale would depend on where
    // it was written.
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text no time.
  if (at != text.size()) return std::nullopt;
  const std::int64_t days = daysFromCivil(*year, *month, *day);
  // The offset is subtracted because local time runs ahead of UTC by it: 15:40:01+01:00 is
  // 14:40:01 UTC.
  const std::int64_t seconds =
      days * 86400 + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second - offsetMinutes * 60;
  return seconds * 1000 + ms;
}

std::string storedUnitText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    if (byte < 0x80 && byte >= 0x20 && byte != 0x7F)
      text += static_cast<char>(byte);
    else
      appendUtf8(text, byte == 0 ? U'\u2400' : cp437CodePoint(byte));
  }
  return text;
}

std::string storedText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    Utf8Character next = decodeUtf8(bytes);
    // An encoded NUL is valid UTF-8 but is replaced like an invalid part.
    if (next.status == Utf8Character::Status::character && next.codePoint != 0)
      text.append(bytes.substr(0, next.length));
    else
      appendUtf8(text, kReplacementCharacter);
    // The loop ends only because the decoder's length moves it on, for invalid parts as well as
    // for characters.
    bytes.remove_prefix(next.length);
  }
  return text;
}

// Hashes the fixed namespace followed by the name, so the same name gives the same UUID in each
// import. Changing the namespace, the order of the two updates or the bytes of the name would
// store old runs a second time under new keys.
std::string LogObjectReader::derivedRunId(std::string_view name) {
  sha1_ctx context;
  sha1_init(&context);
  sha1_update(&context, kRunNamespace.size(), kRunNamespace.data());
  sha1_update(&context, name.size(), reinterpret_cast<const std::uint8_t*>(name.data()));
  std::array<unsigned char, SHA1_DIGEST_SIZE> digest{};
  sha1_digest(&context, digest.size(), digest.data());
  std::array<unsigned char, 16> uuid{};
  // SHA-1 gives 20 bytes, of which a UUID takes the first 16.
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = digest[i];
  // Only the upper four bits are replaced: 0xC3 becomes 0x53.
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x50);  // version 5: name-based, SHA-1
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);  // the variant of RFC 4122
  return uuidText(uuid);
}

LogObjectReader::Outcome LogObjectReader::readLine(std::string_view line, bool ended, StoreObject& object) {
  // Blank lines are passed over before parsing, which would refuse them.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return Outcome::blank;
  Json parsed;
  try {
    parsed = Json::parse(line);
  } catch (const Json::parse_error& error) {
    // Failing to parse on a line without its line end is taken as a write that was interrupted. A
    // last line that parses is read like any other, line end or not.
    if (!ended) bad("the last line is cut off (the writer stopped in the middle of it)");
    // Only the position is passed on, as the library's own message can quote bytes of the input.
    bad("not JSON (the parser stopped at byte " + std::to_string(error.byte) + ")");
  } catch (const Json::out_of_range&) {
    bad("a number out of range (beyond what a double holds)");
  } catch (const Json::exception& error) {
    bad("not readable as JSON (error " + std::to_string(error.id) + " of the JSON reader)");
  }
  return read(parsed, object);
}

void LogObjectReader::readRecord(const std::string& kind, const Json& object, RunState& run,
                                 StoreObject& stored) {
  if (kind == record::start) {
    readStart(object, run, stored);
  } else if (kind == record::cycle) {
    // A cycle record marks its run as a dialogue's even when no start was read.
    run.format = 1;
  } else if (kind == record::step) {
    readStep(object, run, stored);
  } else if (kind == record::end) {
    // An end without a verdict is the dialogue's, as is any end of a run
    // whose start said so.
    if (run.format == 1 ||
        (run.format == 0 && !object.contains(field::verdict) && !object.contains(field::seq)))
      run.format = 1;
    else
      readEnd(object, stored);
  } else {
    bad("unknown record " + named(printable(kind)));
  }
}

LogObjectReader::Outcome LogObjectReader::read(const Json& object, StoreObject& stored) {
  if (!object.is_object() || !object.contains(field::record) || !object[field::record].is_string() ||
      !object.contains(field::run) || !object[field::run].is_string())
    bad("not a record of a run (a JSON object with " + named(field::record) + " and " + named(field::run) +
        ")");
  const std::string kind = object[field::record].get<std::string>();
  const std::string name = object[field::run].get<std::string>();
  if (name.empty()) bad("its " + named(field::run) + " is empty");
  // Returns before the run is looked up, so a run left out at its start gets no new state and no
  // second message.
  if (leftOut_.count(name)) return Outcome::leftOut;
  RunState& run = runs_[name];
  // Counted before the record is read, so an object that is then refused still uses up its place:
  // if the second of three fails, the third keeps sequence number 3.
  ++run.seen;
  try {
    readRecord(kind, object, run, stored);
  } catch (const Json::exception&) {
    bad("a " + printable(kind) + " record with a value out of range");
  } catch (const BadLogObject& why) {
    // The message of readStart already names the run, and its state has been erased by then, so
    // `run` must not be touched here.
    if (leftOut_.count(name)) throw;
    if (kind == record::start || kind == record::step || kind == record::end)
      throw BadLogObject("a " + kind + " record, but " + why.what());
    throw;
  }
  // Tested after the record was read, since that is what settles the format. `stored` is complete
  // only when the outcome is `stored`; on other outcomes and after an exception it may be partly
  // filled.
  if (run.format == 1) return Outcome::dialogue;
  // The key: format 3 has it, format 2's is made from the name and place.
  if (object.contains(field::seq)) {
    stored.key.run = name;
    stored.key.seq = wholeField(object, field::seq);
    if (stored.key.seq < 1) bad("its " + named(field::seq) + " is not 1 or more");
  } else {
    // Without this check a format 3 object lacking its number would be stored under a derived
    // UUID, apart from the rest of its run.
    if (run.format >= log::kIdentityFormat) bad("it has no field " + named(field::seq));
    stored.key.run = derivedRunId(name);
    stored.key.seq = run.seen;
  }
  return Outcome::stored;
}

void LogObjectReader::readStart(const Json& object, RunState& run, StoreObject& stored) {
  const std::int64_t format = wholeField(object, field::format);
  const std::string name = object[field::run].get<std::string>();
  if (format == 1) {
    run.format = 1;
    return;
  }
  if (format < log::kPlanFormat || format > log::kNewestFormat) {
    // The order matters: the name goes into leftOut_ before bad throws, because read looks there
    // to tell this error from others. Erasing the state ends the life of `run`.
    leftOut_.insert(name);
    runs_.erase(name);
    bad("run " + printable(name) + " is in format " + std::to_string(format) +
        ", which this program does not know (it stores plan runs of formats 2 to " +
        std::to_string(log::kNewestFormat) + "); its lines are left out");
  }
  // Set before the other fields are read, so that a start refused for one of them still leaves the
  // right format for the objects that follow.
  run.format = static_cast<int>(format);
  RunStart start;
  start.logRun = storedText(name);
  start.format = format;
  start.time = stringField(object, field::time);
  start.epochMs = epochMsOf(start.time);
  start.version = optionalString(object, field::version);
  if (optionalField(object, cycle_log::hexField(field::device)) != nullptr)
    start.device = storedText(bytesOf(object, field::device));
  if (const Json* bench = optionalField(object, field::bench)) {
    const std::string benchName = stringOf(*bench, field::bench);
    // In format 3 the bench is kept as the log gives it; in format 2 it is a name, made into a
    // UUID the same way as a run's name. With a bench, the unit's number is required.
    start.bench = format >= log::kIdentityFormat ? benchName : derivedRunId(benchName);
    start.unitNumber = wholeField(object, field::unit);
  }
  if (const Json* plan = optionalField(object, field::plan)) {
    if (!plan->is_object()) bad("field " + named(field::plan) + " is not an object");
    start.planName = storedText(stringField(*plan, field::planName));
    if (optionalField(*plan, cycle_log::hexField(field::planFile)) != nullptr)
      start.planFile = storedText(bytesOf(*plan, field::planFile));
    start.planSha256 = optionalString(*plan, field::sha256);
    start.planned = optionalWhole(*plan, field::steps);
  }
  start.meta = pairsOf(object, field::meta);
  readUnit(object, start);
  stored.what = std::move(start);
}

// The unit's identity: station, serial and operator have columns of their
// own, the other keys a table. A log that names no identity (format 2)
// names its unit only where --meta gave its serial, station or operator.
void LogObjectReader::readUnit(const Json& object, RunStart& start) {
  const bool identified = optionalField(object, cycle_log::hexField(field::identity)) != nullptr;
  auto take = [&start](const std::string& key, const std::string& value) {
    if (key == field::station)
      start.station = value;
    else if (key == field::serial)
      start.serial = value;
    else if (key == field::operatorKey)
      start.operatorName = value;
    else
      return false;
    return true;
  };
  // What take returns is ignored here because start.meta keeps all its pairs anyway; the three
  // known keys are only copied into their own columns.
  if (!identified)
    for (const auto& [key, value] : start.meta) take(key, value);
  // Without an identity in the log this list is empty and the loop does nothing.
  for (auto& [key, value] : pairsOf(object, field::identity))
    if (!take(key, value)) start.identity.emplace_back(key, value);
}

void LogObjectReader::readStep(const Json& object, RunState& run, StoreObject& stored) {
  // A step can come before any start of its run was seen. The sequence number then tells the
  // formats apart, and the choice stays for the run's later objects.
  if (run.format == 0) run.format = object.contains(field::seq) ? log::kIdentityFormat : log::kPlanFormat;
  StepResult step;
  step.number = wholeField(object, field::step);
  step.attempt = optionalWhole(object, field::attempt).value_or(1);
  step.time = stringField(object, field::time);
  step.epochMs = epochMsOf(step.time);
  step.planStep = optionalWhole(object, field::planStep);
  step.repeat = optionalWhole(object, field::repeat);
  step.pass = optionalString(object, field::pass);
  if (auto name = optionalString(object, field::stepName)) step.name = storedText(*name);
  const std::string setpoint = bytesOf(object, field::setpoint);
  step.setpoint = storedUnitText(setpoint);
  // Counted from the raw bytes, not from the text made for the store. A setpoint that is no plain
  // number gives none, and then no direction is worked out below.
  step.setpointCount = countOf(setpoint);
  step.tolerance = optionalNumber(object, field::tolerance);
  step.marginal = optionalNumber(object, field::marginal);
  step.settleTimeoutMs = optionalWhole(object, field::settleTimeoutMs);
  step.queryIntervalMs = optionalWhole(object, field::queryIntervalMs);
  step.stableMs = optionalWhole(object, field::stableMs);
  // A null here means no answer came: `acknowledged` stays none and the byte is not looked at.
  if (const Json* ack = optionalField(object, field::ack)) {
    if (!ack->is_boolean()) bad("field " + named(field::ack) + " is not true, false or null");
    step.acknowledged = ack->get<bool>() ? 1 : 0;
    step.ackByte = optionalUnitText(object, field::ackByte);
  }
  // Has to come before finalReadingOf, which takes the last entry without checking the list
  // itself.
  step.readings = readingsOf(object);
  step.readingsOmitted = optionalWhole(object, field::readingsOmitted).value_or(0);
  const std::optional<std::string> finalBytes = finalReadingOf(object, step);
  step.statusText = optionalUnitText(object, field::statusText);
  step.deviation = optionalWhole(object, field::deviation);
  step.settleMs = optionalNumber(object, field::settleMs);
  step.exactMs = optionalNumber(object, field::exactMs);
  step.durationMs = optionalNumber(object, field::stepMs);
  step.verdict = stringField(object, field::verdict);
  step.reason = optionalString(object, field::reason);
  step.reasonText = optionalString(object, field::reasonText);
  step.failure = optionalWhole(object, field::failure);
  if (optionalField(object, cycle_log::hexField(field::failureText)) != nullptr)
    step.failureText = storedUnitText(bytesOf(object, field::failureText));
  step.signal = optionalWhole(object, field::signal);
  // How the motor came to the setpoint: format 3 says so; in format 2 it
  // is the run's last reading to this setpoint, as format 3 takes it.
  if (object.contains(field::direction)) {
    step.direction = optionalString(object, field::direction);
  } else if (run.lastReading && step.setpointCount && *step.setpointCount != *run.lastReading) {
    // With a last reading of 1000, a setpoint of 1500 gives "up" and one of 800 gives "down"; an
    // equal one leaves none.
    step.direction = *step.setpointCount > *run.lastReading ? "up" : "down";
  }
  if (finalBytes)
    if (auto count = countOf(*finalBytes)) run.lastReading = count;
  stored.what = std::move(step);
}

// Only the time and the ending are required; the rest stays none when missing or null. An end
// changes nothing in the run's state.
void LogObjectReader::readEnd(const Json& object, StoreObject& stored) {
  RunEnd end;
  end.time = stringField(object, field::time);
  end.epochMs = epochMsOf(end.time);
  end.ending = stringField(object, field::end);
  end.verdict = optionalString(object, field::verdict);
  end.steps = optionalWhole(object, field::steps);
  end.planned = optionalWhole(object, field::planned);
  end.failure = optionalWhole(object, field::failure);
  if (optionalField(object, cycle_log::hexField(field::failureText)) != nullptr)
    end.failureText = storedUnitText(bytesOf(object, field::failureText));
  end.signal = optionalWhole(object, field::signal);
  end.signalName = optionalString(object, field::signalName);
  end.lost = optionalString(object, field::lost);
  stored.what = std::move(end);
}

}  // namespace mkq::results
