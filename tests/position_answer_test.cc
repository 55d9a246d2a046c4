/*
 * Hands byte strings to findPositionAnswer and checks where it finds a terminal's cursor position
 * answer, ESC [ row ; column R, among typed keys. Each entry of the table at the end becomes a
 * test of its own through the parameterised fixture.
 */
#include "console/position_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace mkq {
namespace {

constexpr std::size_t kNone = PositionAnswer::kNone;

struct AnswerCase {
  const char* name;
  std::string bytes;
  std::size_t start;  // kNone: no whole answer
  std::size_t length;
  int row;
  int column;
  // Whether the bytes end in what could still grow into an answer. It is compared only when no
  // whole answer was found.
  bool partial;
};

// Found by the test library through the argument's namespace; without it a failing case would be
// shown as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class PositionAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(PositionAnswerTest, FindsTheAnswerAmongTypedKeys) {
  const AnswerCase& c = GetParam();
  const PositionAnswer answer = findPositionAnswer(c.bytes);
  EXPECT_EQ(answer.start, c.start);
  EXPECT_EQ(answer.found(), c.start != kNone);
  if (answer.found()) {
    EXPECT_EQ(answer.length, c.length);
    EXPECT_EQ(answer.row, c.row);
    EXPECT_EQ(answer.column, c.column);
  } else {
    EXPECT_EQ(answer.partial, c.partial);
  }
}

// BetweenKeys has two keys ahead, so its answer starts at 2 and runs for 7 bytes up to and
// including the R. Numbers of five digits are taken and six are not. In EndsAfterAFinishedKey the
// ~ completes a key, so nothing is left to wait for. The names become test names and have to be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, PositionAnswerTest,
    testing::Values(AnswerCase{"Alone", "\x1B[24;1R", 0, 7, 24, 1, false},
                    AnswerCase{"BetweenKeys", "ab\x1B[3;80Rc", 2, 7, 3, 80, false},
                    AnswerCase{"AfterAnArrowKey", "\x1B[A\x1B[12;34R", 3, 8, 12, 34, false},
                    AnswerCase{"AfterALoneEscape", "\x1B\x1B[2;5R", 1, 6, 2, 5, false},
                    AnswerCase{"FiveDigitNumbers", "\x1B[12345;99999R", 0, 14, 12345, 99999, false},
                    AnswerCase{"TheFirstOfTwo", "\x1B[1;2R\x1B[3;4R", 0, 6, 1, 2, false},
                    AnswerCase{"Nothing", "", kNone, 0, 0, 0, false},
                    AnswerCase{"KeysOnly", "hello\r", kNone, 0, 0, 0, false},
                    AnswerCase{"ArrowKeyIsNoAnswer", "\x1B[B", kNone, 0, 0, 0, false},
                    AnswerCase{"OneNumberIsNoAnswer", "\x1B[12R", kNone, 0, 0, 0, false},
                    AnswerCase{"ThreeNumbersAreNoAnswer", "\x1B[1;2;3R", kNone, 0, 0, 0, false},
                    AnswerCase{"EmptyRowIsNoAnswer", "\x1B[;5R", kNone, 0, 0, 0, false},
                    AnswerCase{"EmptyColumnIsNoAnswer", "\x1B[5;R", kNone, 0, 0, 0, false},
                    AnswerCase{"SixDigitsAreNoAnswer", "\x1B[123456;1R", kNone, 0, 0, 0, false},
                    AnswerCase{"EndsInEscape", "x\x1B", kNone, 0, 0, 0, true},
                    AnswerCase{"EndsInTheRow", "\x1B[12", kNone, 0, 0, 0, true},
                    AnswerCase{"EndsAfterTheSemicolon", "\x1B[12;", kNone, 0, 0, 0, true},
                    AnswerCase{"EndsInTheColumn", "\x1B[A\x1B[12;3", kNone, 0, 0, 0, true},
                    AnswerCase{"EndsAfterAFinishedKey", "\x1B[12;3~", kNone, 0, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mkq
