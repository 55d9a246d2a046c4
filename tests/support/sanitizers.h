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

}  // namespace mkq::testing
