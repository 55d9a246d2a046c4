// The live page's board as a headless browser shows it: the header and each
// unit's card as the texts a person reads off it, and a wait until it shows
// what a test looks for.
#pragma once

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/headless_browser.h"

namespace mkq::testing {

// Evaluated in the page: the header, each card's texts and class, how many
// elements of the kinds a text smuggled in as markup would make, and
// whether a script of the data ran (it would set window.owned).
inline constexpr const char* kLiveBoard = R"js((() => {
  const text = (root, selector) => { const e = root.querySelector(selector); return e ? e.textContent : null; };
  return {
    title: document.title,
    plan: text(document, "#plan"),
    meta: text(document, "#meta"),
    connection: text(document, "#connection"),
    bench: text(document, "#bench"),
    benchClass: document.getElementById("bench").className,
    cards: Array.from(document.querySelectorAll("section.unit")).map((c) => ({
      id: c.id, className: c.className, place: text(c, ".place"), serial: text(c, ".serial"),
      who: text(c, ".who"), step: text(c, ".step"), reading: text(c, ".reading"),
      verdict: text(c, ".verdict"), points: c.querySelectorAll("circle").length })),
    counts: Object.fromEntries(["img", "script", "b", "svg", "section", "style"].map(
      (name) => [name, document.getElementsByTagName(name).length])),
    owned: typeof window.owned !== "undefined" || document.body.hasAttribute("data-owned"),
  };
})())js";

// The board of `tab` once `done` holds of it, or as it is after `wait`.
template <typename Done>
nlohmann::json boardWhen(HeadlessBrowser& browser, Done done, int tab = -1,
                         std::chrono::milliseconds wait = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + wait;
  nlohmann::json now = browser.evaluate(kLiveBoard, tab);
  while (!done(now) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = browser.evaluate(kLiveBoard, tab);
  }
  return now;
}

}  // namespace mkq::testing
