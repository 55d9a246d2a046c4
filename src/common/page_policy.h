// The Content-Security-Policy every page of the program carries: no script
// from anywhere, only the page's own style, nothing fetched, no form sent.
// A page that runs a script of its own (the live page) adds its hash.
#pragma once

#include <string_view>

namespace mkq {

inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'none'; base-uri 'none'; form-action 'none'";

}  // namespace mkq
