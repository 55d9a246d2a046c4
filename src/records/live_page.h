// The live page of a bench: one fixed document whose own script builds
// every unit's card from the server's events, and the policy it is served
// with. Nothing of a run is in the document itself: the script puts every
// text from the events in as text, never as markup.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mkq::live {

// Where the page's script connects: the server's stream of events.
inline constexpr std::string_view kEventsPath = "/events";

struct LivePage {
  std::string html;
  // The report page's Content-Security-Policy with only what this page
  // needs added: its own script, by hash, and the connection to its events.
  std::string policy;
};

// `viewers`: how many the server serves at once (the page says so when it
// is refused); `chartSteps`: the steps each unit's chart shows.
LivePage makeLivePage(std::size_t viewers, std::size_t chartSteps);

}  // namespace mkq::live
