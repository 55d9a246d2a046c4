// UTF-8 as the standard defines it: every ill-formed kind of sequence is
// invalid, and its length is the part a browser replaces with one U+FFFD.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace mkq {
namespace {

using Status = Utf8Character::Status;

// One input and what decoding its first character must report.
struct DecodeCase {
  const char* name;
  std::string bytes;
  Status status;
  // The replacement character whenever the status is invalid or cutOff.
  char32_t codePoint;
  // How many bytes the result covers, so a caller knows where to go on decoding; bytes after them
  // are left untouched.
  std::size_t length;
};

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decode, TakesTheFirstCharacterOrTheInvalidPartBeforeIt) {
  const DecodeCase& c = GetParam();
  Utf8Character decoded = decodeUtf8(c.bytes);
  EXPECT_EQ(decoded.status, c.status);
  EXPECT_EQ(static_cast<unsigned>(decoded.codePoint), static_cast<unsigned>(c.codePoint));
  EXPECT_EQ(decoded.length, c.length);
}

constexpr char32_t kFffd = kReplacementCharacter;

// The second byte's range depends on the lead: after E0 it starts at A0, after F0 at 90, after ED
// it ends at 9F and after F4 at 8F. A second byte outside that range is not part of the sequence,
// so the invalid length is 1. E2 82 followed by x is valid for two bytes, so the length is 2 and x
// is decoded next. The status is cutOff only when the input ends while more bytes could still
// complete the character.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decode,
    ::testing::Values(DecodeCase{"Ascii", "Ax", Status::character, U'A', 1},
                      DecodeCase{"Nul", std::string(1, '\0'), Status::character, 0, 1},
                      DecodeCase{"TwoBytes", "\xC3\xBCx", Status::character, U'\u00FC', 2},
                      DecodeCase{"ThreeBytes", "\xE2\x80\xAE", Status::character, U'\u202E', 3},
                      DecodeCase{"FourBytes", "\xF0\x9F\x98\x80", Status::character, U'\U0001F600', 4},
                      DecodeCase{"LastCodePoint", "\xF4\x8F\xBF\xBF", Status::character, 0x10FFFF, 4},
                      DecodeCase{"LoneContinuation", "\x80x", Status::invalid, kFffd, 1},
                      DecodeCase{"OverlongTwoByteLead", "\xC0\xAF", Status::invalid, kFffd, 1},
                      DecodeCase{"OverlongThreeBytes", "\xE0\x80\xAF", Status::invalid, kFffd, 1},
                      DecodeCase{"OverlongFourBytes", "\xF0\x80\x80\xAF", Status::invalid, kFffd, 1},
                      DecodeCase{"Surrogate", "\xED\xA0\x80", Status::invalid, kFffd, 1},
                      DecodeCase{"PastTheLastCodePoint", "\xF4\x90\x80\x80", Status::invalid, kFffd, 1},
                      DecodeCase{"NoLeadAtAll", "\xFF", Status::invalid, kFffd, 1},
                      DecodeCase{"BrokenAfterTwoOfThree", "\xE2\x82x", Status::invalid, kFffd, 2},
                      DecodeCase{"BrokenAfterThreeOfFour", "\xF0\x9F\x98x", Status::invalid, kFffd, 3},
                      DecodeCase{"CutOffAfterOne", "\xE2", Status::cutOff, kFffd, 1},
                      DecodeCase{"CutOffAfterThree", "\xF0\x9F\x98", Status::cutOff, kFffd, 3}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Utf8Encode, EveryCodePointGoesThereAndBack) {
  // The values sit on both sides of each change in encoded length: 7F and 80, 7FF and 800, FFFF
  // and 10000, plus the two ends of the range.
  for (char32_t cp : {U'\0', U'A', U'\u007F', U'\u0080', U'\u07FF', U'\u0800', U'\uFFFD', U'\uFFFF',
                      U'\U00010000', U'\U0010FFFF'}) {
    std::string bytes;
    appendUtf8(bytes, cp);
    Utf8Character back = decodeUtf8(bytes);
    EXPECT_EQ(back.status, Status::character) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(static_cast<unsigned>(back.codePoint), static_cast<unsigned>(cp));
    EXPECT_EQ(back.length, bytes.size());
  }
  // What is no character is written as the replacement character.
  for (char32_t none : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string bytes;
    appendUtf8(bytes, none);
    // EF BF BD is U+FFFD in UTF-8.
    EXPECT_EQ(bytes, "\xEF\xBF\xBD") << std::hex << static_cast<unsigned>(none);
  }
}

}  // namespace
}  // namespace mkq
