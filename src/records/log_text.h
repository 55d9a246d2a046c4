// The pieces of the cycle log's text that its calm lines and its signal
// path both write: numbers, the time, a signal's name. Those marked
// async-signal-safe use no allocation, no lock and none of the C library's
// time functions, so that a signal handler may make a line with them; the
// calm lines use the same ones, so that a time or a name reads alike
// whoever wrote it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mkq {

// Each writes at `at` and returns the end of what it wrote; async-signal-safe.
// A decimal number with at least `width` digits.
char* putNumber(char* at, long long value, int width = 1) noexcept;
char* putText(char* at, std::string_view text) noexcept;
// "2026-12-23T15:40:01.123+01:00" (29 bytes) from milliseconds since the
// epoch and the offset of local time from UTC.
char* putIsoTime(char* at, long long epochMs, long offsetSeconds) noexcept;
// A signal's name: "SIGTERM", "SIGRTMIN+3" for a real-time one (counted
// from `rtMin`, the first the C library leaves to programs), "SIG32" for
// one without a name.
char* putSignalName(char* at, int signal, int rtMin) noexcept;

// Off the signal path (they ask the C library).
long long epochMsOf(std::chrono::system_clock::time_point when);
// The offset of local time from UTC at `when`, in seconds.
long utcOffsetAt(std::chrono::system_clock::time_point when);
// "2026-12-23T15:40:01.123+01:00": local time with milliseconds and offset.
std::string isoTime(std::chrono::system_clock::time_point when);
// A signal's name as putSignalName() writes it.
std::string signalNameOf(int signal);

}  // namespace mkq
