/*
 * Writes numbers, times and signal names as text into the caller's buffer. Each put function takes
 * the place to write at and returns the place behind its last character, so that calls chain; none
 * checks the room left or adds a closing NUL. isoTime and signalNameOf supply the buffer, the UTC
 * offset and the first real-time signal, and return strings.
 */
#include "records/log_text.h"

#include <csignal>
#include <ctime>
#include <iterator>

namespace mkq {
namespace {

using SystemClock = std::chrono::system_clock;

// The names of the signals below the real-time ones, by number.
constexpr std::string_view kSignalNames[] = {
    "",          "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};
// The table is indexed by signal number, so another numbering must fail to compile rather than
// give wrong names.
static_assert(SIGSYS == 31 && SIGUSR1 == 10 && SIGXFSZ == 25, "the numbering of Linux");

}  // namespace

char* putNumber(char* at, long long value, int width) noexcept {
  char digits[24];
  int count = 0;
  unsigned long long rest =
      value < 0 ? static_cast<unsigned long long>(-value) : static_cast<unsigned long long>(value);
  if (value < 0) *at++ = '-';
  // Digits come out last first and are copied back in reverse. Zeros fill up to `width`, the sign
  // not counted: 7 at width 3 gives 007.
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0 || count < width);
  while (count > 0) *at++ = digits[--count];
  return at;
}

char* putText(char* at, std::string_view text) noexcept {
  for (char c : text) *at++ = c;
  return at;
}

char* putIsoTime(char* at, long long epochMs, long offsetSeconds) noexcept {
  long long localMs = epochMs + static_cast<long long>(offsetSeconds) * 1000;
  long long days = localMs / 86400000;
  long long msOfDay = localMs % 86400000;
  // Division rounds towards zero, so a time before 1970 leaves a negative rest: -1 ms becomes
  // 86399999 of day -1, which is 23:59:59.999 on 1969-12-31.
  if (msOfDay < 0) {
    msOfDay += 86400000;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  long long z = days + 719468;
  // Years start on 1 March here, so that a leap day is the last of its year. Day 0 gives z 719468,
  // era 4, year 369 of it, day 306 and month index 10: January, which counts to the next year,
  // 1970.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long dayOfEra = z - era * 146097;
  long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  long long monthIndex = (5 * dayOfYear + 2) / 153;
  long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

  at = putNumber(at, year, 4);
  *at++ = '-';
  at = putNumber(at, month, 2);
  *at++ = '-';
  at = putNumber(at, day, 2);
  *at++ = 'T';
  at = putNumber(at, msOfDay / 3600000, 2);
  *at++ = ':';
  at = putNumber(at, msOfDay / 60000 % 60, 2);
  *at++ = ':';
  at = putNumber(at, msOfDay / 1000 % 60, 2);
  *at++ = '.';
  at = putNumber(at, msOfDay % 1000, 3);
  long offsetMinutes = offsetSeconds / 60;
  *at++ = offsetMinutes < 0 ? '-' : '+';
  if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
  at = putNumber(at, offsetMinutes / 60, 2);
  *at++ = ':';
  at = putNumber(at, offsetMinutes % 60, 2);
  return at;
}

char* putSignalName(char* at, int signal, int rtMin) noexcept {
  constexpr int kNamed = static_cast<int>(std::size(kSignalNames));
  if (signal > 0 && signal < kNamed) return putText(at, kSignalNames[signal]);
  // With rtMin 34, signal 36 gives SIGRTMIN+2, and 32, in neither range, gives SIG32.
  if (signal >= rtMin && rtMin > 0) {
    at = putText(at, "SIGRTMIN");
    if (signal == rtMin) return at;
    *at++ = '+';
    return putNumber(at, signal - rtMin);
  }
  return putNumber(putText(at, "SIG"), signal);
}

long long epochMsOf(SystemClock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

long utcOffsetAt(SystemClock::time_point when) {
  std::time_t seconds = SystemClock::to_time_t(when);
  std::tm local{};
  // The offset is the one in force at `when`, summer time included; a failed conversion counts as
  // UTC.
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

std::string isoTime(SystemClock::time_point when) {
  char text[40];
  char* end = putIsoTime(text, epochMsOf(when), utcOffsetAt(when));
  return std::string(text, end);
}

std::string signalNameOf(int signal) {
  char name[32];
  return std::string(name, putSignalName(name, signal, SIGRTMIN));
}

}  // namespace mkq
