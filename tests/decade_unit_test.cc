/*
 * Feeds raw bytes to a DecadeUnit and checks the exact bytes it gives back, reading the motor's
 * position out of the query replies. Frames from setpointFrame, or kQuery, go into feed(), which
 * returns the answers to the lines that input completed; readingIn and statusIn then cut the
 * fields from a reply. Where time matters, UnitOnFakeClock supplies a clock that stands still
 * between calls to wait(), so results don't depend on the machine's speed. Unusual behaviour is
 * switched on through UnitOptions.
 */
#include "decade_unit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace decade_sim {
namespace {

using namespace std::literals;

// An octal escape takes at most three digits, so \004 ends before the address 00: the bytes are
// EOT, 0, 0, p, r, ENQ, CR.
const std::string kQuery = "\00400pr\005\r";

std::string setpointFrame(const std::string& text) { return "\00400pw\002" + text + "\x03\r"; }

// What a client takes from a query reply: positions 4-9 and 11, counted from 1.
std::string readingIn(const std::string& reply) { return reply.substr(3, 6); }
char statusIn(const std::string& reply) { return reply.at(10); }

// Default options with one change, so each test names what it differs in.
UnitOptions optionsWith(auto change) {
  UnitOptions options;
  change(options);
  return options;
}

// A unit on a clock that only moves when the test says so.
struct UnitOnFakeClock {
  // The lambda reads now through this at each call, so the object must stay where it was built; a
  // copied or moved clock would still look at the old one.
  explicit UnitOnFakeClock(UnitOptions options = {}) : unit(std::move(options), [this] { return now; }) {}
  std::string query() { return unit.feed(kQuery); }
  void wait(std::chrono::milliseconds duration) { now += duration; }

  // Declared before unit, and so initialised before it, because the unit may ask for the time as
  // soon as it is constructed.
  std::chrono::steady_clock::time_point now{};
  DecadeUnit unit;
};

struct FrameCase {
  const char* what;
  std::string bytes;
  std::string answer;
};

TEST(DecadeUnitTest, AnswersSetpointFramesWithAckOnlyWhenWellFormed) {
  const std::string ack = "\x06", nak = "\x15";
  // The sign and the space keep the length at six, so only a check of each character refuses them.
  // In the last case \000 ends after three digits and the s suffix keeps the NUL, which makes 000,
  // NUL, 12: again six characters.
  const FrameCase cases[] = {
      {"six digits", setpointFrame("000123"), ack},
      {"lowest", setpointFrame("000000"), ack},
      {"highest", setpointFrame("999999"), ack},
      {"seven digits", setpointFrame("0001234"), nak},
      {"five digits", setpointFrame("00123"), nak},
      {"letters", setpointFrame("00012A"), nak},
      {"sign", setpointFrame("-00123"), nak},
      {"space", setpointFrame(" 00123"), nak},
      {"no ETX", "\00400pw\002000123\r", nak},
      {"no STX", "\00400pw000123\003\r", nak},
      {"no EOT", "00pw\002000123\003\r", nak},
      {"other address", "\00401pw\002000123\003\r", nak},
      {"garbage", "hello\r", nak},
      {"empty line", "\r", nak},
      {"line feed before", "\n" + setpointFrame("000123"), nak},
      {"query without ENQ", "\00400pr\r", nak},
      {"query with more", "\00400pr\005\005\r", nak},
      {"NUL in setpoint", setpointFrame("000\00012"s), nak},
  };
  for (const auto& c : cases) {
    DecadeUnit unit;
    EXPECT_EQ(unit.feed(c.bytes), c.answer) << c.what;
  }
}

TEST(DecadeUnitTest, QueryReplyIsTwelveBytesEndingInEtx) {
  UnitOnFakeClock sim;
  const std::string reply = sim.query();
  // STX, the address 00, six digits, a space, the status letter and ETX: 1 + 2 + 6 + 1 + 1 + 1 =
  // 12 bytes.
  EXPECT_EQ(reply, "\00200000000 Z\003");
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(readingIn(reply), "000000");
  EXPECT_EQ(statusIn(reply), 'Z');
  EXPECT_EQ(reply.back(), '\x03');
  EXPECT_EQ(reply.find('\x03'), 11u) << "only the last byte may be ETX";
}

TEST(DecadeUnitTest, FramesMaySplitAnywhereAndFollowEachOther) {
  UnitOnFakeClock sim;
  std::string answers;
  for (char byte : setpointFrame("000042") + "junk\r" + kQuery)
    answers += sim.unit.feed(std::string(1, byte));
  // ACK for the setpoint, NAK for junk, then the reply, still at 000000 because the clock has not
  // moved since the setpoint.
  EXPECT_EQ(answers, "\006\025\00200000000 Z\003");

  UnitOnFakeClock together;
  EXPECT_EQ(together.unit.feed(setpointFrame("000042") + "junk\r" + kQuery), answers);
}

TEST(DecadeUnitTest, OverlongLineGetsOneNakAndTheNextFrameWorks) {
  DecadeUnit unit;
  EXPECT_EQ(unit.feed(std::string(100000, '7') + "\r"), "\x15");
  EXPECT_EQ(unit.feed(setpointFrame("000001")), "\x06");
}

TEST(DecadeUnitTest, RefusedSetpointDoesNotMoveTheMotor) {
  UnitOnFakeClock sim;
  sim.unit.feed(setpointFrame("000500"));
  sim.unit.feed(setpointFrame("0009999"));
  sim.unit.feed(setpointFrame("00X999"));
  sim.wait(30s);
  EXPECT_EQ(readingIn(sim.query()), "000500");
}

TEST(DecadeUnitTest, MotorApproachesTheSetpointOverAFewQueries) {
  UnitOnFakeClock sim;
  ASSERT_EQ(sim.unit.feed(setpointFrame("999999")), "\x06");
  EXPECT_EQ(readingIn(sim.query()), "000000") << "no time has passed";

  // Queried every 1.1 s as the program does: always closer, never past it,
  // and a person sees a few readings on the way.
  int last = 0, queriesOnTheWay = 0;
  // Stops on arrival, since the reading no longer grows then and EXPECT_GT would fail; the limit
  // of 20 queries is 22 s of unit time.
  for (int i = 0; i < 20 && last != 999999; ++i) {
    sim.wait(1100ms);
    const int now = std::stoi(readingIn(sim.query()));
    EXPECT_GT(now, last);
    EXPECT_LE(now, 999999);
    if (now != 999999) ++queriesOnTheWay;
    last = now;
  }
  EXPECT_EQ(last, 999999) << "the whole range is covered within seconds";
  EXPECT_GE(queriesOnTheWay, 2);
  EXPECT_LE(queriesOnTheWay, 10);
}

TEST(DecadeUnitTest, MotorRunsBothWaysAndCoversShortDistances) {
  struct Move {
    const char* from;
    const char* to;
  };
  for (const Move move : {Move{"000000", "000001"}, Move{"000010", "000007"}, Move{"654321", "000000"},
                          Move{"000000", "000005"}}) {
    UnitOnFakeClock sim;
    sim.unit.feed(setpointFrame(move.from));
    sim.wait(60s);
    ASSERT_EQ(readingIn(sim.query()), move.from);
    sim.unit.feed(setpointFrame(move.to));
    sim.wait(10s);
    EXPECT_EQ(readingIn(sim.query()), move.to) << move.from << " -> " << move.to;
  }
}

TEST(DecadeUnitTest, NewSetpointTakesOverFromWhereTheMotorIs) {
  UnitOnFakeClock sim;
  sim.unit.feed(setpointFrame("100000"));
  sim.wait(1s);
  const int partWay = std::stoi(readingIn(sim.query()));
  ASSERT_GT(partWay, 0);
  ASSERT_LT(partWay, 100000);
  sim.unit.feed(setpointFrame("000000"));
  sim.wait(100ms);
  EXPECT_LT(std::stoi(readingIn(sim.query())), partWay) << "turned back, no jump";
  sim.wait(60s);
  EXPECT_EQ(readingIn(sim.query()), "000000");
}

TEST(DecadeUnitTest, MotorAtRestDoesNotSaveUpSteps) {
  UnitOnFakeClock sim;
  // If steps were counted from the unit's start rather than from the setpoint, this idle hour
  // would move the motor at once.
  sim.wait(1h);
  sim.unit.feed(setpointFrame("500000"));
  EXPECT_EQ(readingIn(sim.query()), "000000");
}

TEST(DecadeUnitTest, NakOptionRefusesEverySetpointButAnswersQueries) {
  UnitOnFakeClock sim(optionsWith([](UnitOptions& o) { o.nakSetpoints = true; }));
  EXPECT_EQ(sim.unit.feed(setpointFrame("000123")), "\x15");
  sim.wait(10s);
  EXPECT_EQ(sim.query(), "\00200000000 Z\003");
}

TEST(DecadeUnitTest, StatusOptionSetsTheLetterInEveryReply) {
  for (char letter : {'A', 'B', 'C', 'D'}) {
    UnitOnFakeClock sim(optionsWith([&](UnitOptions& o) { o.status = letter; }));
    const std::string reply = sim.query();
    EXPECT_EQ(statusIn(reply), letter);
    EXPECT_EQ(reply.size(), 12u);
    EXPECT_EQ(statusIn(sim.query()), letter);
  }
}

TEST(DecadeUnitTest, ExtraByteFollowsEachAckAndNakButNotReplies) {
  UnitOnFakeClock sim(optionsWith([](UnitOptions& o) { o.extraByte = 'A'; }));
  // Octal escapes stop after three digits; written in hex, \x06A would be the single byte 6A.
  EXPECT_EQ(sim.unit.feed(setpointFrame("000123")), "\006A");
  EXPECT_EQ(sim.unit.feed("garbage\r"), "\025A");
  EXPECT_EQ(sim.query(), "\00200000000 Z\003");
}

TEST(DecadeUnitTest, SilentUnitNeverAnswers) {
  // silent wins over the two other options: no extra byte is sent, and the query does not start
  // the endless stream.
  UnitOnFakeClock sim(optionsWith([](UnitOptions& o) {
    o.extraByte = 'A';
    o.silent = true;
    o.noEtx = true;
  }));
  EXPECT_EQ(sim.unit.feed(setpointFrame("000123") + "garbage\r" + kQuery), "");
  EXPECT_FALSE(sim.unit.streaming());
}

TEST(DecadeUnitTest, NoEtxAnswersAQueryWithAnEndlessStreamUntilTheClientGoes) {
  UnitOnFakeClock sim(optionsWith([](UnitOptions& o) { o.noEtx = true; }));
  EXPECT_EQ(sim.unit.feed(setpointFrame("000123")), "\x06") << "setpoints are still answered";
  sim.query();
  ASSERT_TRUE(sim.unit.streaming());
  const std::string stream = sim.unit.streamBytes(100000);
  EXPECT_EQ(stream.size(), 100000u);
  EXPECT_EQ(stream.find('\x03'), std::string::npos);
  EXPECT_EQ(stream.substr(0, 3), "\00200");
  EXPECT_EQ(sim.unit.streamBytes(5000).find('\x03'), std::string::npos) << "goes on where it left";

  sim.unit.clientGone();
  EXPECT_FALSE(sim.unit.streaming());
  EXPECT_EQ(sim.unit.streamBytes(10), "");
  EXPECT_EQ(sim.unit.feed(setpointFrame("000001")), "\x06") << "the next client is answered";
}

// Where the motor comes to rest after a move, given the unit's settling options.
int restingAfter(UnitOnFakeClock& sim, const std::string& setpoint) {
  sim.unit.feed(setpointFrame(setpoint));
  sim.wait(600s);
  return std::stoi(readingIn(sim.query()));
}

TEST(DecadeUnitTest, OffsetAndBacklashMoveWhereTheMotorComesToRest) {
  struct Case {
    const char* name;
    int offset, backlash;
    std::vector<std::pair<std::string, int>> moves;  // setpoint, resting reading
  };
  // The motor aims at setpoint + offset, kept within 0 to 999999 (2 - 3 gives 0), and stops short
  // of it by the backlash on the side it comes from. In the last case that is 100 + 3 - 2 = 101
  // going up, then 0 + 3 + 2 = 5 coming down. With a backlash of 5 it rests at 95 for 100; 97 is
  // only 2 further up and 90 + 5 is 95 again, so it stays.
  const Case cases[] = {
      {"offset", 3, 0, {{"000100", 103}, {"000050", 53}}},
      {"offset below", -3, 0, {{"000100", 97}, {"000002", 0}}},
      {"offset at the top", 5, 0, {{"999998", 999999}}},
      {"backlash up then down", 0, 2, {{"000100", 98}, {"000500", 498}, {"000300", 302}, {"000100", 102}}},
      {"a move shorter than the backlash", 0, 5, {{"000100", 95}, {"000097", 95}, {"000090", 95}}},
      {"the same setpoint again", 0, 2, {{"000100", 98}, {"000100", 98}}},
      {"both", 3, 2, {{"000100", 101}, {"000000", 5}}},
  };
  for (const Case& c : cases) {
    UnitOnFakeClock sim(optionsWith([&](UnitOptions& o) {
      o.offset = c.offset;
      o.backlash = c.backlash;
    }));
    // One unit makes all the moves of a case, so each starts where the last one came to rest and
    // its direction follows from that.
    for (const auto& [setpoint, resting] : c.moves)
      EXPECT_EQ(restingAfter(sim, setpoint), resting) << c.name << " " << setpoint;
  }
}

TEST(DecadeUnitTest, MotorMsMakesEveryMoveSlowerInProportion) {
  auto readingAfter = [](std::chrono::milliseconds step, std::chrono::milliseconds wait) {
    UnitOnFakeClock sim(optionsWith([&](UnitOptions& o) { o.motorStep = step; }));
    sim.unit.feed(setpointFrame("100000"));
    sim.wait(wait);
    return std::stoi(readingIn(sim.query()));
  };
  EXPECT_EQ(readingAfter(100ms, 1s), readingAfter(400ms, 4s)) << "the same steps, four times as long";
  EXPECT_LT(readingAfter(400ms, 1s), readingAfter(100ms, 1s));
  // Both runs above make 10 steps. Here 399 ms is just under one step, and steps are taken whole,
  // so nothing has moved.
  EXPECT_EQ(readingAfter(400ms, 399ms), 0);
}

// A unit that hunts never stands still where it would rest: each motor step
// takes it up by the hunt and the next ones back, and the resting point it
// tells a test is the one it hunts about.
TEST(DecadeUnitTest, AHuntingUnitNeverComesToRest) {
  UnitOnFakeClock sim(optionsWith([](UnitOptions& o) { o.hunt = 1; }));
  sim.unit.feed(setpointFrame("000040"));
  // Asked before any time passes, so this is the goal of the move, not the present position.
  EXPECT_EQ(sim.unit.restingPoint(), 40);
  sim.wait(10s);
  std::string seen;
  for (int i = 0; i < 6; ++i) {
    seen += readingIn(sim.query()) + " ";
    sim.wait(100ms);
  }
  // Whether the first reading is 40 or 41 depends on how many steps have gone by, so both phases
  // are accepted; what counts is that neighbours differ.
  EXPECT_TRUE(seen == "000040 000041 000040 000041 000040 000041 " ||
              seen == "000041 000040 000041 000040 000041 000040 ")
      << seen;
}

TEST(DecadeUnitTest, StatusAtSetsTheLetterOfTheRepliesInGivenCycles) {
  UnitOnFakeClock sim(optionsWith([](UnitOptions& o) {
    o.status = 'Z';
    // Pairs of cycle number and letter, counted from 1 at the first setpoint; cycles not listed
    // fall back to status.
    o.statusAt = {{2, 'C'}, {4, 'A'}};
  }));
  std::string letters;
  letters += statusIn(sim.query());  // before the first setpoint: no cycle yet
  for (const char* setpoint : {"000001", "000002", "00000x", "000004", "000005"}) {
    sim.unit.feed(setpointFrame(setpoint));  // a refused one begins a cycle too
    letters += statusIn(sim.query());
    letters += statusIn(sim.query());
  }
  // Z before any cycle, then two letters per cycle: ZZ, CC, ZZ for the refused 00000x, AA, ZZ. If
  // the refused frame didn't count, 000004 would be cycle 3 and get Z.
  EXPECT_EQ(letters, "ZZZCCZZAAZZ");
}

TEST(DecadeUnitTest, ClientGoneForgetsAHalfReceivedLine) {
  DecadeUnit unit;
  EXPECT_EQ(unit.feed("\00400pw\00200"), "");
  unit.clientGone();
  // If the half line were kept, it would run into this frame and the CR would end one malformed
  // line, answered with NAK.
  EXPECT_EQ(unit.feed(setpointFrame("000123")), "\x06");
}

TEST(DecadeUnitTest, TracesOneLinePerFrameAndPerAnswer) {
  DecadeUnit unit;
  std::vector<std::string> lines;
  unit.setTracer([&](std::string_view line) { lines.emplace_back(line); });
  unit.feed(setpointFrame("000123") + "x\r");
  // Control bytes appear by name and the CR that ends a line is left out; each answer follows its
  // own frame, even when both frames came in one feed().
  EXPECT_EQ(lines, (std::vector<std::string>{"frame  <EOT>00pw<STX>000123<ETX>", "answer <ACK>", "frame  x",
                                             "answer <NAK>"}));
}

}  // namespace
}  // namespace decade_sim
