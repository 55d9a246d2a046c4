// Whether the tests were built checked by AddressSanitizer (make sanitize,
// with UndefinedBehaviorSanitizer beside it). Their runtimes need
// descriptors of their own as the program runs (a pipe for every check of a
// type), so a run that has every descriptor taken away cannot be told from
// a fault there.
#pragma once

namespace mkq::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Whether any sanitizer's run-time (AddressSanitizer's or ThreadSanitizer's)
// is in the programs: it keeps freed memory back, maps its own and slows
// every thread, so a process's resident memory and a pause's last
// milliseconds tell nothing of the program's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kFiguresTell = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kFiguresTell = false;
#else
inline constexpr bool kFiguresTell = true;
#endif
#else
inline constexpr bool kFiguresTell = true;
#endif

}  // namespace mkq::testing
