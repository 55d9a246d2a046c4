/*
 * Builds the one HTML page that shows a run as it happens: style, script and settings are all
 * inside it, and the run itself arrives afterwards as events. makeLivePage hashes the script, puts
 * the hash into the page's policy, then writes policy, settings and script into the markup, so the
 * bytes hashed and the bytes written have to be the same. In the browser the script keeps one
 * entry per run name. A log object updates its entry and redraws that unit's card and the bench
 * line, a state event clears the entries and rebuilds them, and the finished event closes the
 * stream.
 */
#include "records/live_page.h"

#include <nettle/base64.h>
#include <nettle/sha2.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/markup_writer.h"
#include "common/page_policy.h"
#include "common/verdict.h"
#include "records/live_fields.h"

namespace mkq::live {
namespace {

// A board to read from across a room: each unit a card, its verdict the
// largest thing on it once its run has ended.
constexpr char kStyle[] = R"(
body { font-family: "DejaVu Sans", sans-serif; margin: 0; background: #f2f2f2; color: #111; }
header { padding: 0.5rem 1rem; background: #222; color: #fff; display: flex; flex-wrap: wrap; gap: 0.3rem 1.5rem; align-items: baseline; }
h1 { font-size: 1.4rem; margin: 0; }
#meta, #connection { font-size: 0.95rem; color: #ccc; }
#bench { width: 100%; font-size: 1.2rem; margin: 0.2rem 0; }
#bench.ended { font-size: 3rem; font-weight: 800; }
#bench.v-pass, #bench.v-marginal { color: #7fe08f; }
#bench.v-fail, #bench.v-error, #bench.v-aborted { color: #ff8a80; }
#units { display: grid; grid-template-columns: repeat(auto-fill, minmax(15rem, 1fr)); gap: 0.6rem; padding: 0.6rem; }
.unit { background: #fff; border: 2px solid #bbb; border-radius: 6px; padding: 0.4rem 0.6rem; overflow-wrap: anywhere; }
.unit .head { display: flex; gap: 0.6rem; align-items: baseline; }
.unit .place { font-size: 1.6rem; font-weight: 800; }
.unit .serial { font-size: 1.2rem; font-weight: 700; font-family: "DejaVu Sans Mono", monospace; }
.unit .who, .unit .step, .unit .reading { font-size: 0.9rem; }
.unit .who { color: #555; }
.data { font-family: "DejaVu Sans Mono", monospace; white-space: pre-wrap; unicode-bidi: isolate; }
.unit .verdict { font-size: 1.3rem; font-weight: 700; margin: 0.2rem 0; }
.unit.ended .verdict { font-size: 3.2rem; font-weight: 800; text-align: center; }
.v-pass .verdict, .v-marginal .verdict { color: #1f6f3a; }
.v-fail .verdict, .v-error .verdict, .v-aborted .verdict { color: #b00000; }
.unit.ended.v-pass, .unit.ended.v-marginal { border-color: #1f6f3a; background: #e3f5e6; }
.unit.ended.v-fail, .unit.ended.v-error, .unit.ended.v-aborted { border-color: #b00000; background: #fde3e3; }
svg.chart { display: block; width: 100%; height: 3.5rem; background: #fafafa; }
svg.chart .band { fill: #dcefe0; }
svg.chart .zero { stroke: #999; stroke-width: 0.5; }
svg.chart .trace { fill: none; stroke: #555; stroke-width: 0.8; }
svg.chart circle { fill: #1f6f3a; }
svg.chart circle.v-marginal { fill: #b58900; }
svg.chart circle.v-fail, svg.chart circle.v-error, svg.chart circle.v-aborted { fill: #b00000; }
)";

// Builds the page from the events alone: a "state" event (the run so far,
// for a viewer that comes late or lost track) and then each log object as
// its own event, until "finished". Texts go in by textContent only; the
// attributes it sets are numbers and its own class names.
constexpr char kScript[] = R"js(
"use strict";
(function () {
  const C = JSON.parse(document.body.dataset.page);
  const F = C.fields, R = C.records, S = C.state, ORDER = C.verdicts;
  const SVG = "http://www.w3.org/2000/svg";
  const units = new Map();
  let finished = false;
  let planShown = false;

  const byId = (id) => document.getElementById(id);
  const element = (name, cls) => { const e = document.createElement(name); if (cls) e.className = cls; return e; };
  const text = (v) => (typeof v === "string" ? v : typeof v === "number" && isFinite(v) ? String(v) : "");
  const number = (v) => (typeof v === "number" && isFinite(v) ? v : null);
  const record = (o) => (o && typeof o === "object" && !Array.isArray(o) ? o : null);
  const verdictOf = (v) => (ORDER.indexOf(v) >= 0 ? v : C.unknownVerdict);
  const worse = (a, b) => (ORDER.indexOf(a) >= ORDER.indexOf(b) ? a : b);
  const signed = (v) => (v > 0 ? "+" : "") + String(v);
  const parse = (data) => { try { return JSON.parse(data); } catch (e) { return null; } };

  function status(words) { byId("connection").textContent = words; }

  function unitFor(run) {
    let u = units.get(run);
    if (!u) {
      u = { run: run, place: 0, start: null, end: null, steps: [], latest: null, earlier: {}, card: null };
      units.set(run, u);
    }
    return u;
  }

  // One log object (or a trimmed one of the state) into its unit.
  function apply(o, run) {
    o = record(o);
    if (!o) return null;
    const name = text(o[F.run]) || run;
    if (!name) return null;
    const u = unitFor(name);
    const place = o[F.unit];
    if (!u.place && Number.isInteger(place) && place > 0) u.place = place;
    const kind = o[F.record];
    if (kind === R.start) {
      u.start = o;
    } else if (kind === R.end) {
      u.end = o;
    } else if (kind === R.step) {
      u.latest = o;
      u.steps.push({ step: o[F.step], verdict: verdictOf(o[F.verdict]), deviation: number(o[F.deviation]),
                     tolerance: number(o[F.tolerance]) });
      if (u.steps.length > C.chartSteps) {
        const leaving = u.steps.shift();
        if (!u.steps.length || u.steps[0].step !== leaving.step)
          u.earlier[leaving.verdict] = (u.earlier[leaving.verdict] || 0) + 1;
      }
    }
    return u;
  }

  // The worst verdict of the steps so far, each step by its last attempt.
  function soFar(u) {
    let worst = null;
    for (const v of ORDER) if (number(u.earlier[v])) worst = worst ? worse(worst, v) : v;
    u.steps.forEach((s, i) => {
      if (i + 1 < u.steps.length && u.steps[i + 1].step === s.step) return;
      worst = worst ? worse(worst, s.verdict) : s.verdict;
    });
    return worst;
  }

  function lastReading(step) {
    if (typeof step[F.reading] === "string") return step[F.reading];
    const readings = step[F.readings];
    if (Array.isArray(readings) && readings.length) {
      const last = record(readings[readings.length - 1]);
      if (last) return text(last[F.reading]);
    }
    return "";
  }

  function card(u) {
    if (u.card) return u.card;
    const c = element("section", "unit");
    c.parts = {};
    const head = element("div", "head");
    for (const [part, cls] of [["place", "place"], ["serial", "serial data"]]) {
      c.parts[part] = element("span", cls);
      head.appendChild(c.parts[part]);
    }
    c.appendChild(head);
    for (const [part, cls] of [["who", "who data"], ["step", "step"], ["reading", "reading"], ["verdict", "verdict"]]) {
      c.parts[part] = element("div", cls);
      c.appendChild(c.parts[part]);
    }
    c.parts.chart = document.createElementNS(SVG, "svg");
    c.parts.chart.setAttribute("class", "chart");
    c.parts.chart.setAttribute("viewBox", "0 0 240 60");
    c.parts.chart.setAttribute("preserveAspectRatio", "none");
    c.appendChild(c.parts.chart);
    u.card = c;
    place();
    return c;
  }

  // The cards in the order of the units' places.
  function place() {
    const all = Array.from(units.values()).filter((u) => u.card);
    all.sort((a, b) => (a.place || 1e9) - (b.place || 1e9));
    const board = byId("units");
    for (const u of all) board.appendChild(u.card);
  }

  function svg(name, attributes) {
    const e = document.createElementNS(SVG, name);
    for (const key of Object.keys(attributes)) e.setAttribute(key, String(attributes[key]));
    return e;
  }

  // Each step's deviation against its tolerance, the band drawn behind;
  // across the width as many steps as the plan has, up to the chart's most.
  function chart(u, box, planned) {
    while (box.firstChild) box.removeChild(box.firstChild);
    const points = u.steps.filter((s) => s.deviation !== null);
    let tolerance = 0, span = 1;
    for (const s of u.steps) if (s.tolerance !== null) tolerance = Math.max(tolerance, s.tolerance);
    for (const s of points) span = Math.max(span, Math.abs(s.deviation));
    span = Math.max(span, tolerance * 1.5) * 1.1;
    const y = (v) => (30 - (v / span) * 28).toFixed(2);
    box.appendChild(svg("rect", { class: "band", x: 0, width: 240, y: y(tolerance), height: (56 * tolerance / span).toFixed(2) }));
    box.appendChild(svg("line", { class: "zero", x1: 0, x2: 240, y1: 30, y2: 30 }));
    const slots = Math.max(u.steps.length, Math.min(C.chartSteps, planned || C.chartSteps));
    const step = 232 / Math.max(1, slots - 1);
    const xy = [];
    u.steps.forEach((s, i) => {
      if (s.deviation === null) return;
      const x = (4 + i * step).toFixed(2);
      xy.push(x + "," + y(s.deviation));
      box.appendChild(svg("circle", { class: "v-" + s.verdict, cx: x, cy: y(s.deviation), r: 2.2 }));
    });
    if (xy.length > 1) box.insertBefore(svg("polyline", { class: "trace", points: xy.join(" ") }), box.childNodes[2]);
  }

  function render(u) {
    const c = card(u);
    const p = c.parts;
    const start = record(u.start) || {};
    const identity = record(start[F.identity]) || {};
    const planned = number((record(start[F.plan]) || {})[F.planned]);
    c.id = u.place ? "unit-" + u.place : "";
    p.place.textContent = u.place ? String(u.place) : "";
    p.serial.textContent = text(identity[F.serial]);
    p.who.textContent = [text(start[F.device]), text(identity[F.station]), text(identity[F.operator])]
      .filter((t) => t).join(" \u00b7 ");
    const s = record(u.latest);
    if (s) {
      let words = "step " + text(s[F.step]) + (planned !== null ? " of " + planned : "");
      if (number(s[F.attempt]) > 1) words += ", attempt " + s[F.attempt];
      if (text(s[F.stepName])) words += ": " + text(s[F.stepName]);
      p.step.textContent = words;
      const deviation = number(s[F.deviation]), tolerance = number(s[F.tolerance]);
      let reading = "reading " + (lastReading(s) || "-");
      if (deviation !== null) reading += ", deviation " + signed(deviation);
      if (tolerance !== null) reading += " (tolerance \u00b1" + tolerance + ")";
      if (deviation === null && text(s[F.reasonText])) reading += ": " + text(s[F.reasonText]);
      p.reading.textContent = reading;
    } else {
      p.step.textContent = planned !== null ? planned + " steps planned" : "";
      p.reading.textContent = "";
    }
    const ended = record(u.end);
    const verdict = ended ? verdictOf(ended[F.verdict]) : soFar(u);
    p.verdict.textContent = verdict ? verdict.toUpperCase() + (ended ? "" : " so far") : "waiting";
    c.className = "unit" + (verdict ? " v-" + verdict : "") + (ended ? " ended" : "");
    chart(u, p.chart, planned);
  }

  // The plan's name and the --meta pairs, from the first start.
  function plan(u) {
    const start = record(u.start);
    if (planShown || !start) return;
    planShown = true;
    const name = text((record(start[F.plan]) || {})[F.planName]);
    if (name) {
      byId("plan").textContent = "807qmk live: " + name;
      document.title = "807qmk live: " + name;
    }
    const meta = record(start[F.meta]) || {};
    byId("meta").textContent = Object.keys(meta).map((k) => k + "=" + text(meta[k])).join(", ");
  }

  // The bench as a whole: how far, and once every unit is done its verdict.
  function bench() {
    const all = Array.from(units.values());
    const e = byId("bench");
    if (!all.length) { e.textContent = ""; return; }
    const done = all.filter((u) => record(u.end));
    const off = all.filter((u) => { const v = record(u.end) ? verdictOf(u.end[F.verdict]) : soFar(u); return v && ORDER.indexOf(v) > 1; });
    if (done.length === all.length || finished) {
      let verdict = ORDER[0];
      for (const u of all) verdict = worse(verdict, record(u.end) ? verdictOf(u.end[F.verdict]) : C.unknownVerdict);
      const names = all.filter((u) => !record(u.end) || ORDER.indexOf(verdictOf(u.end[F.verdict])) > 1)
        .sort((a, b) => a.place - b.place)
        .map((u) => "unit " + (u.place || "?") + " " + (record(u.end) ? verdictOf(u.end[F.verdict]) : "no end"));
      e.textContent = "Bench: " + verdict.toUpperCase() + (names.length ? ": " + names.join(", ") : "");
      e.className = "ended v-" + verdict;
    } else {
      e.textContent = all.length + " units, " + done.length + " done" + (off.length ? ", " + off.length + " not passing" : "");
      e.className = "";
    }
  }

  function reset() {
    for (const u of units.values()) if (u.card) u.card.remove();
    units.clear();
    planShown = false;
  }

  function end() {
    finished = true;
    source.close();
    status("the run has ended");
    bench();
  }

  const source = new EventSource(C.events);
  source.onopen = () => status("live");
  source.onmessage = (e) => {
    const u = apply(parse(e.data), "");
    if (!u) return;
    plan(u);
    render(u);
    bench();
  };
  source.addEventListener(C.types.state, (e) => {
    const whole = record(parse(e.data));
    if (!whole) return;
    reset();
    for (const r of Array.isArray(whole[S.runs]) ? whole[S.runs] : []) {
      const run = text((record(r) || {})[S.run]);
      if (!run) continue;
      const u = unitFor(run);
      for (const o of Array.isArray(r[S.objects]) ? r[S.objects] : []) apply(o, run);
      const earlier = record(r[S.earlier]) || {};
      for (const v of ORDER) if (number(earlier[v])) u.earlier[v] = earlier[v];
      plan(u);
      render(u);
    }
    if (whole[S.finished] === true) end(); else bench();
  });
  source.addEventListener(C.types.finished, end);
  source.onerror = () => {
    if (finished) return;
    if (source.readyState === EventSource.CLOSED)
      status("refused: the server shows this page to at most " + C.viewers + " viewers at once");
    else
      status("connection lost, trying again");
  };
})();
)js";

// Gives the hash in the form a policy's script-src expects: standard base64 with padding, over the
// bytes exactly as passed in. One changed byte, even a newline, gives another hash, and the
// browser then refuses to run the script.
std::string sha256Base64(std::string_view text) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  // 32 digest bytes make 44 characters: eleven groups of up to three bytes, four characters each,
  // the last group one byte short and so ending in one "=". The encoder writes no terminating NUL,
  // which is why the result is built from that length below; the extra zeroed byte keeps the
  // buffer a valid C string as well.
  char encoded[BASE64_ENCODE_RAW_LENGTH(SHA256_DIGEST_SIZE) + 1] = {};
  base64_encode_raw(encoded, sizeof digest, digest);
  return std::string(encoded, BASE64_ENCODE_RAW_LENGTH(SHA256_DIGEST_SIZE));
}

// What the script takes from the program: the log's names, the state's,
// the verdicts from best to worst, the chart's width, the viewers served.
std::string pageSettings(std::size_t viewers, std::size_t chartSteps) {
  // The left names are the script's own (F.planName and so on), the right ones the log's, and the
  // two need not be alike. A name the script uses but that is left out here raises no error in the
  // browser: the value is merely taken as absent, and that part of the card stays empty. A field
  // newly read by the script therefore needs an entry here too.
  nlohmann::json fields = {
      {"record", field::record},       {"run", field::run},
      {"unit", field::unit},           {"device", field::device},
      {"plan", field::plan},           {"planName", field::planName},
      {"planned", field::planned},     {"meta", field::meta},
      {"identity", field::identity},   {"serial", field::serial},
      {"station", field::station},     {"operator", field::operatorName},
      {"step", field::step},           {"attempt", field::attempt},
      {"stepName", field::stepName},   {"reading", field::reading},
      {"readings", field::readings},   {"deviation", field::deviation},
      {"tolerance", field::tolerance}, {"reasonText", field::reasonText},
      {"verdict", field::verdict},
  };
  // Each verdict's name is also part of a class name, "v-" and the name, so a verdict without
  // rules for that class in kStyle would be shown without its colour.
  nlohmann::json verdicts = nlohmann::json::array();
  // The order carries meaning, as the script compares verdicts by their index: worse() keeps the
  // higher one, and an index above 1 counts as not passing. With three units ended as pass,
  // marginal and fail (0, 1 and 2), the bench ends as fail and names only the third. A verdict
  // inserted before fail would shift that limit, and one missing from this list would be shown as
  // unknownVerdict.
  for (Verdict verdict : {Verdict::pass, Verdict::marginal, Verdict::fail, Verdict::error, Verdict::aborted})
    verdicts.push_back(verdictName(verdict));
  // unknownVerdict also stands for a unit that has no end record once the run is finished, so a
  // lost end cannot read as a pass. chartSteps bounds both the steps kept per unit and the slots
  // across the chart: with a bound of 60, a plan of 5 steps gets slots 58 apart, at x = 4, 62,
  // 120, 178 and 236, while a plan of 200 gets 60 slots and its older steps move into the tally by
  // verdict. If the journal uses the same bound, the steps of a state event fit without any being
  // pushed out again.
  nlohmann::json settings = {
      {"fields", std::move(fields)},
      {"records", {{"start", record::start}, {"step", record::step}, {"end", record::end}}},
      {"state",
       {{"runs", state::runs},
        {"run", state::run},
        {"earlier", state::earlier},
        {"objects", state::objects},
        {"finished", state::finished}}},
      {"types", {{"state", event::state}, {"finished", event::finished}}},
      {"verdicts", std::move(verdicts)},
      {"unknownVerdict", verdictName(Verdict::error)},
      {"chartSteps", chartSteps},
      {"viewers", viewers},
      {"events", kEventsPath},
  };
  // Unlike the journal's dumped(), this keeps the library's strict default, which throws on bytes
  // that are not UTF-8. What goes in here are the program's own names and two numbers, not texts
  // from a unit or an operator.
  return settings.dump();
}

}  // namespace

// Both arguments end up only in the data-page attribute, so script, hash and policy are the same
// whatever their values. `viewers` merely words the message shown to a refused viewer; no limit is
// applied here.
LivePage makeLivePage(std::size_t viewers, std::size_t chartSteps) {
  // sizeof counts the closing NUL, which never reaches the page, so one is taken off. This needs
  // kScript to stay an array: for a pointer, sizeof would give the pointer's own size. The newline
  // that opens the raw string is part of the hashed text.
  const std::string_view script(kScript, sizeof kScript - 1);
  LivePage page;
  // The hash admits this one inline script, and connect-src lets its EventSource reach the page's
  // own origin. In a policy the first directive of a name wins, so both additions take effect only
  // as long as kPagePolicy names neither of them.
  page.policy =
      std::string(kPagePolicy) + "; script-src 'sha256-" + sha256Base64(script) + "'; connect-src 'self'";
  MarkupWriter out;
  // Has to be the very first output: without a leading doctype, browsers lay the page out in
  // quirks mode.
  out.trusted("<!DOCTYPE html>\n");
  out.open("html", {{"lang", "en"}});
  out.open("head");
  // Stands ahead of the longer policy because browsers look for the charset only within the first
  // 1024 bytes.
  out.voidElement("meta", {{"charset", "utf-8"}});
  // A policy in a meta element governs only what follows it, so it has to precede the style and
  // the script. Browsers ignore frame-ancestors, sandbox and report-uri given this way; those work
  // only in a response header, for which page.policy holds the same text.
  out.voidElement("meta", {{"http-equiv", "Content-Security-Policy"}, {"content", page.policy}});
  out.voidElement("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
  out.element("title", "807qmk live");
  out.open("style");
  // The directives added above say nothing of styles, so whether this element is applied rests on
  // kPagePolicy. The script sets classes and SVG attributes but no style attributes, which keeps
  // the page's looks in this one text.
  out.trusted(kStyle);
  out.close();
  // close() names no element, so the calls have to pair up by count: the one before ends the
  // style, this one the head. In all, six open() calls are matched by six close() calls.
  out.close();
  // The settings as an attribute the writer escapes, so that the script
  // itself stays one fixed text with one hash.
  out.open("body", {{"data-page", pageSettings(viewers, chartSteps)}});
  // The ids from here on are the script's handles (byId) and the style's selectors; renaming one
  // means changing it in all three places.
  out.open("header");
  // Stays as it is until a start record brings a plan name, which the script then puts here and in
  // the title.
  out.element("h1", {{"id", "plan"}}, "807qmk live");
  out.element("span", {{"id", "meta"}, {"class", "data"}}, "");
  // Still reading "connecting" after the page has loaded means that the stream has not opened, or
  // that the script did not run at all.
  out.element("span", {{"id", "connection"}}, "connecting");
  // During the run this holds counts, such as "3 units, 1 done, 1 not passing", where a unit still
  // running is judged by its steps so far. Once all known units have ended, or the finished event
  // came, it holds the bench's verdict.
  out.element("div", {{"id", "bench"}}, "");
  out.close();
  // Empty until events come. The script re-appends the cards in order of place whenever one is
  // added; appending a card already here moves it rather than copying it.
  out.element("main", {{"id", "units"}}, "");
  // Browsers show this only when scripting is off; a script blocked by the policy does not bring
  // it up.
  out.element("noscript", "This page shows the bench with its own script, which the browser does not run.");
  // Last in the body because the script reads document.body as soon as it runs, and its event
  // handlers look up the elements above by id.
  out.open("script");
  // Has to put out exactly the text hashed at the top, with nothing escaped, trimmed or added, or
  // the hash in the policy no longer matches.
  out.trusted(kScript);
  out.close();
  out.close();
  out.close();
  page.html = out.take().text();
  return page;
}

}  // namespace mkq::live
