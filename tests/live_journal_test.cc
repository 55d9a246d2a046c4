// The live page's events as a viewer receives them: every log object an
// event with the next id, what is no log object of a run kept out, and
// what a viewer gets first: the events it missed, or the state so far.
#include "records/live_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_peer.h"
#include "support/live_bench_objects.h"

namespace mkq::live {
namespace {

using nlohmann::json;
using testing::LiveBench;
using testing::StreamEvent;

std::vector<StreamEvent> eventsOfFrames(const std::vector<Frame>& frames) {
  std::string stream;
  for (const Frame& frame : frames) stream += *frame;
  return testing::eventsOf(stream);
}

StreamEvent eventOf(const Frame& frame) {
  std::vector<StreamEvent> events = eventsOfFrames({frame});
  return events.size() == 1 ? events[0] : StreamEvent{"(not one event)", "", ""};
}

TEST(LiveJournal, EveryObjectIsAnEventWithTheNextIdAndItsDataOnOneLine) {
  LiveJournal journal({}, "inst");
  LiveBench bench(1, 3);
  const std::string start = bench.start(1, {{"serial", "SN-1"}});
  Frame first = journal.add(start);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("id: inst-1\ndata: {", 0), 0u) << *first;
  EXPECT_EQ(json::parse(eventOf(first).data), json::parse(start));

  // An object written over several lines, a text holding line ends: still
  // one data line, the text kept.
  Frame second = journal.add("{\n  \"record\": \"step\",\n  \"run\": \"" + LiveBench::runOf(1) +
                             "\",\n  \"name\": \"a\\nb\\r\\nc\"\n}");
  ASSERT_TRUE(second);
  EXPECT_EQ(std::count(second->begin(), second->end(), '\n'), 3) << *second;
  StreamEvent event = eventOf(second);
  EXPECT_EQ(event.id, "inst-2");
  EXPECT_EQ(json::parse(event.data)["name"], "a\nb\r\nc");

  Frame finished = journal.finish();
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, "id: inst-3\nevent: finished\ndata: {}\n\n");
  EXPECT_FALSE(journal.finish()) << "the run is over once";
}

TEST(LiveJournal, WhatIsNoLogObjectOfARunIsRefused) {
  JournalLimits limits;
  limits.runs = 2;
  limits.objectBytes = 200;
  LiveJournal journal(limits, "inst");
  ASSERT_TRUE(journal.add(R"({"record":"start","run":"a"})"));
  ASSERT_TRUE(journal.add(R"({"record":"start","run":"b"})"));
  const std::string refusedObjects[] = {
      "not JSON",
      R"({"record":"start","run":"c",)",
      R"([{"run":"a"}])",
      R"("a")",
      R"({"record":"step"})",
      R"({"record":"step","run":""})",
      R"({"record":"step","run":7})",
      "{\"record\":\"step\",\"run\":\"a\",\"name\":\"\xFF\"}",  // no UTF-8
      R"({"record":"start","run":"c"})",                        // a third run
      R"({"record":"step","run":"a","name":")" + std::string(200, 'x') + R"("})",
  };
  for (const std::string& object : refusedObjects) EXPECT_FALSE(journal.add(object)) << object;
  EXPECT_EQ(journal.refused(), std::size(refusedObjects));
  EXPECT_EQ(journal.lastId(), 2u) << "no id is used up by what was refused";
  EXPECT_TRUE(journal.add(R"({"record":"step","run":"b"})")) << "the runs followed go on";
  journal.finish();
  EXPECT_FALSE(journal.add(R"({"record":"step","run":"b"})")) << "nothing after the finish";
}

// A viewer that reconnects names the last event it had: it gets what came
// after, when the journal still holds all of it, and otherwise the state.
TEST(LiveJournal, AViewerGetsWhatItMissedOrElseTheState) {
  JournalLimits limits;
  LiveBench bench(1, 50);
  const std::string step = bench.step(1, 1, 0, "pass");
  limits.keptBytes = 10 * (step.size() + 40);  // the latest ten or so
  LiveJournal journal(limits, "inst");
  journal.add(bench.start(1));
  for (int i = 1; i <= 40; ++i) journal.add(bench.step(1, i, 0, "pass"));
  ASSERT_EQ(journal.lastId(), 41u);

  struct Case {
    std::string lastEventId;
    std::vector<std::string> ids;  // the events it gets; {"state"} for the state
  };
  const Case cases[] = {
      {"", {"state"}},
      {"inst-41", {}},
      {"inst-39", {"inst-40", "inst-41"}},
      {"inst-3", {"state"}},    // the journal no longer holds what came after it
      {"other-39", {"state"}},  // another server's
      {"inst-42", {"state"}},   // never given
      {"inst-", {"state"}},
      {"inst-39x", {"state"}},
      {"inst--1", {"state"}},
      {"39", {"state"}},
      {"inst-099999999999999999999", {"state"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const StreamEvent& event : eventsOfFrames(journal.catchUp(c.lastEventId, 1 << 20)))
      got.push_back(event.type == "state" ? "state" : event.id);
    EXPECT_EQ(got, c.ids) << "Last-Event-ID: " << c.lastEventId;
  }
  // More to catch up with than a viewer may be behind: the state instead.
  std::vector<StreamEvent> tooMuch = eventsOfFrames(journal.catchUp("inst-35", 3 * step.size()));
  ASSERT_EQ(tooMuch.size(), 1u);
  EXPECT_EQ(tooMuch[0].type, "state");
  EXPECT_EQ(tooMuch[0].id, "inst-41") << "the state stands for every event up to the last";
}

// Of a long run a late viewer gets the start, the last steps (the latest
// as the page shows it, the ones before as the chart draws them), the end,
// and how the steps before came out: each step once, by its last attempt.
TEST(LiveJournal, ALateViewerGetsEachRunsStartLastStepsEndAndEarlierCounts) {
  JournalLimits limits;
  limits.chartSteps = 3;
  LiveJournal journal(limits, "inst");
  LiveBench bench(2, 5);
  journal.add(bench.start(2));
  journal.add(bench.start(1, {{"serial", "SN-1"}}));
  journal.add(bench.step(1, 1, 0, "pass"));
  journal.add(bench.step(1, 2, 5, "fail"));
  journal.add(bench.step(1, 3, 4, "fail", 1));
  journal.add(bench.step(1, 3, 1, "pass", 2));  // the retry passed
  journal.add(bench.step(1, 4, 0, "pass"));
  journal.add(bench.step(1, 5, 2, "marginal"));
  journal.add(bench.end(2, "error"));

  std::vector<StreamEvent> events = eventsOfFrames(journal.catchUp("", 1 << 20));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "state");
  EXPECT_EQ(events[0].id, "inst-9");
  json state = json::parse(events[0].data);
  EXPECT_EQ(state["finished"], false);
  ASSERT_EQ(state["runs"].size(), 2u);
  const json& first = state["runs"][0];
  EXPECT_EQ(first["run"], LiveBench::runOf(1)) << "in the order of the units";
  EXPECT_EQ(first["earlier"], json::parse(R"({"pass":1,"fail":1})")) << "step 3's first attempt not counted";
  const json& objects = first["objects"];
  ASSERT_EQ(objects.size(), 4u) << objects.dump();
  EXPECT_EQ(objects[0]["identity"]["serial"], "SN-1");
  EXPECT_EQ(objects[1], json::parse(R"({"record":"step","step":3,"attempt":2,"deviation":1,
                                        "tolerance":2.0,"marginal":1.0,"verdict":"pass"})"));
  EXPECT_EQ(objects[2]["step"], 4);
  const json& latest = objects[3];
  EXPECT_EQ(latest["step"], 5);
  EXPECT_EQ(latest["reading"], "000502");
  EXPECT_EQ(latest["verdict"], "marginal");
  ASSERT_EQ(latest["readings"].size(), 1u) << "of the readings within the step only the last";
  EXPECT_FALSE(latest["readings"][0].contains("reply"));
  const json& second = state["runs"][1];
  EXPECT_EQ(second["run"], LiveBench::runOf(2));
  ASSERT_EQ(second["objects"].size(), 2u);
  EXPECT_EQ(second["objects"][1]["verdict"], "error");

  journal.finish();
  json ended = json::parse(eventsOfFrames(journal.catchUp("", 1 << 20)).at(0).data);
  EXPECT_EQ(ended["finished"], true);
}

// A verdict the program never writes counts as an error, never as a pass.
TEST(LiveJournal, AnUnknownVerdictCountsAsAnError) {
  JournalLimits limits;
  limits.chartSteps = 1;
  LiveJournal journal(limits, "inst");
  LiveBench bench(1, 3);
  journal.add(bench.step(1, 1, 0, "<b>fine</b>"));
  journal.add(bench.step(1, 2, 0, "pass"));
  json state = json::parse(eventsOfFrames(journal.catchUp("", 1 << 20)).at(0).data);
  EXPECT_EQ(state["runs"][0]["earlier"], json::parse(R"({"error":1})"));
}

}  // namespace
}  // namespace mkq::live
