// Key decoding: the sequences of the common terminals for each special key,
// Esc alone and before a sequence, UTF-8 characters, and sequences that stand
// for no key and are dropped whole.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>

#include "common/control_bytes.h"
#include "console/key_codes.h"
#include "console/key_decoder.h"

namespace mkq {
namespace {

using Status = KeyDecoder::Status;
using Input = KeyDecoder::Input;

// Byte strings go through KeyDecoder::decode, and the tests check the status, key and length that
// come back. A SequenceCase is one whole special-key sequence, decoded with a letter behind it and
// then again at each shorter cut. A BytesCase states the full expected result, so it can also
// describe waiting, dropping and plain characters. The length says how many bytes the result
// accounts for, and the second argument of decode decides whether unfinished input waits or is
// settled now. Two single tests build decoders with a terminal's own entries and with Latin-1
// input.
struct SequenceCase {
  // Becomes the front of the test name with blanks turned into underscores, so it may hold
  // letters, digits, blanks and underscores but no other sign.
  const char* terminal;
  // A std::string and not a pointer, because the Ctrl-Space case is a single zero byte, which a C
  // string would read as empty.
  std::string bytes;
  // Compared as a bare number and not through a keycode constant, so a constant that changes its
  // value does not pass unnoticed.
  std::uint8_t code;
};

// Without this, gtest prints the raw bytes of the struct, pointers included. The cast to int is
// needed because a std::uint8_t is streamed as a character: 72 would come out as H.
void PrintTo(const SequenceCase& c, std::ostream* out) { *out << c.terminal << " code " << int(c.code); }

// The terminal and its sequence spelled out, "xterm_EscBracket1Semicolon5D":
// a name that says what is decoded and stays the same from build to build.
std::string sequenceName(const ::testing::TestParamInfo<SequenceCase>& info) {
  // gtest accepts only ASCII letters, digits and underscores in a parameter name, so the other
  // signs need a word. A byte that is neither alphanumeric nor listed here adds nothing to the
  // name; two cases differing only in such a byte would get the same name, which gtest refuses.
  static constexpr std::pair<char, const char*> kSpelled[] = {
      {'\x1B', "Esc"}, {'[', "Bracket"}, {';', "Semicolon"}, {'~', "Tilde"},
      {'^', "Caret"},  {'$', "Dollar"},  {'\0', "Nul"},
  };
  std::string name;
  for (const char* c = info.param.terminal; *c != '\0'; ++c) name += *c == ' ' ? '_' : *c;
  name += '_';
  for (char byte : info.param.bytes) {
    // The cast keeps bytes from 0x80 up in the range std::isalnum is defined for, since char may
    // be signed.
    if (std::isalnum(static_cast<unsigned char>(byte))) {
      name += byte;
      continue;
    }
    for (const auto& [spelled, word] : kSpelled)
      if (byte == spelled) name += word;
  }
  return name;
}

class SpecialKeyTest : public ::testing::TestWithParam<SequenceCase> {};

// Checks both ends of a sequence: the decoder stops exactly at its last byte, and it does not
// decide before that byte has come. For ESC [ 1 ; 5 D the length must be 6, and the five cuts of 1
// to 5 bytes must each be incomplete. The one-byte Ctrl-Space case has no cuts, so its loop does
// not run.
TEST_P(SpecialKeyTest, IsDecodedWholeToItsKeyCode) {
  const SequenceCase& c = GetParam();
  // One decoder serves the whole sequence and its cuts, so a decode call must not depend on the
  // bytes of an earlier one.
  KeyDecoder decoder;
  // Followed by a typed x, which must stay for the next key.
  KeyDecoder::Result result = decoder.decode(c.bytes + "x", Input::mayContinue);
  // Stops the test here on failure, as the key and length checks mean little for a result that is
  // no key.
  ASSERT_EQ(result.status, Status::key);
  EXPECT_EQ(result.key, Key::special(c.code));
  EXPECT_EQ(result.length, c.bytes.size());
  // Cut off anywhere, it waits for its rest.
  for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
    EXPECT_EQ(decoder.decode(c.bytes.substr(0, cut), Input::mayContinue).status, Status::incomplete) << cut;
}

// Several forms lead to one code: 71 is expected from ESC [ H, ESC O H, ESC [ 1 ~ and ESC [ 7 ~. A
// modifier may change the code or not: ESC [ 1 ; 5 D gives 115, but ESC [ 1 ; 2 D gives 75 like
// the plain key. Literals such as "\x1B" "a" are split because a hex escape takes in every hex
// digit after it, and 1Ba would be read as one number. A new case needs a pair of terminal and
// bytes not used yet, or the names collide.
INSTANTIATE_TEST_SUITE_P(Terminals, SpecialKeyTest,
                         ::testing::Values(
                             // xterm and tmux, normal and application cursor mode
                             SequenceCase{"xterm", "\x1B[A", 72}, SequenceCase{"xterm", "\x1B[B", 80},
                             SequenceCase{"xterm", "\x1B[C", 77}, SequenceCase{"xterm", "\x1B[D", 75},
                             SequenceCase{"xterm", "\x1B[H", 71}, SequenceCase{"xterm", "\x1B[F", 79},
                             SequenceCase{"xterm app", "\x1BOA", 72}, SequenceCase{"xterm app", "\x1BOD", 75},
                             SequenceCase{"xterm app", "\x1BOH", 71}, SequenceCase{"xterm app", "\x1BOF", 79},
                             SequenceCase{"xterm", "\x1BOP", 59}, SequenceCase{"xterm", "\x1BOS", 62},
                             SequenceCase{"xterm", "\x1B[15~", 63}, SequenceCase{"xterm", "\x1B[21~", 68},
                             SequenceCase{"xterm", "\x1B[23~", 133}, SequenceCase{"xterm", "\x1B[24~", 134},
                             SequenceCase{"xterm", "\x1B[2~", 82}, SequenceCase{"xterm", "\x1B[3~", 83},
                             SequenceCase{"xterm", "\x1B[5~", 73}, SequenceCase{"xterm", "\x1B[6~", 81},
                             SequenceCase{"xterm", "\x1B[1;5D", 115}, SequenceCase{"xterm", "\x1B[1;5C", 116},
                             SequenceCase{"xterm", "\x1B[1;5F", 117}, SequenceCase{"xterm", "\x1B[1;5H", 119},
                             SequenceCase{"xterm", "\x1B[5;5~", 132}, SequenceCase{"xterm", "\x1B[6;5~", 118},
                             SequenceCase{"xterm", "\x1B[1;2D", 75}, SequenceCase{"xterm", "\x1B[1;2P", 84},
                             SequenceCase{"xterm", "\x1B[1;5P", 94}, SequenceCase{"xterm", "\x1B[1;3P", 104},
                             SequenceCase{"xterm", "\x1B[15;2~", 88},
                             SequenceCase{"xterm", "\x1B[24;5~", 138},
                             SequenceCase{"xterm", "\x1B[1;5A", 141}, SequenceCase{"xterm", "\x1B[1;3D", 155},
                             SequenceCase{"xterm", "\x1B[Z", 15}, SequenceCase{"xterm", "\x1B[E", 76},
                             SequenceCase{"xterm alt",
                                          "\x1B"
                                          "a",
                                          30},
                             SequenceCase{"xterm alt", "\x1BQ", 16},
                             SequenceCase{"xterm alt",
                                          "\x1B"
                                          "1",
                                          120},
                             SequenceCase{"xterm alt",
                                          "\x1B"
                                          "0",
                                          129},
                             // tmux and screen: Home and End as VT220 keys
                             SequenceCase{"tmux", "\x1B[1~", 71}, SequenceCase{"tmux", "\x1B[4~", 79},
                             // the Linux console
                             SequenceCase{"linux", "\x1B[[A", 59}, SequenceCase{"linux", "\x1B[[E", 63},
                             SequenceCase{"linux", "\x1B[17~", 64}, SequenceCase{"linux", "\x1B[25~", 86},
                             SequenceCase{"linux", "\x1B[34~", 93}, SequenceCase{"linux", "\x1B[G", 76},
                             // rxvt
                             SequenceCase{"rxvt", "\x1B[7~", 71}, SequenceCase{"rxvt", "\x1B[8~", 79},
                             SequenceCase{"rxvt", "\x1B[11~", 59}, SequenceCase{"rxvt", "\x1B[14~", 62},
                             SequenceCase{"rxvt", "\x1BOd", 115}, SequenceCase{"rxvt", "\x1BOc", 116},
                             SequenceCase{"rxvt", "\x1B[8^", 117}, SequenceCase{"rxvt", "\x1B[7^", 119},
                             SequenceCase{"rxvt", "\x1B[d", 75}, SequenceCase{"rxvt", "\x1B[11^", 94},
                             SequenceCase{"rxvt", "\x1B[23$", 135}, SequenceCase{"rxvt", "\x1B[2$", 82},
                             // a terminal's Ctrl-Space
                             SequenceCase{"any", std::string(1, '\0'), 3}),
                         sequenceName);

struct BytesCase {
  // Used unchanged as the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string bytes;
  // True passes Input::mayContinue, false Input::complete. A lone ESC shows the difference:
  // incomplete with the first, the Esc key with the second.
  bool moreMayCome;
  Status status;
  // Compared only when the status is key; the other cases leave it as {}.
  Key key;
  // Counts the bytes used up, not the bytes given. It is not compared for an incomplete result,
  // where the table writes 0.
  std::size_t length;
};

void PrintTo(const BytesCase& c, std::ostream* out) { *out << c.name; }

class BytesTest : public ::testing::TestWithParam<BytesCase> {};

TEST_P(BytesTest, Decode) {
  const BytesCase& c = GetParam();
  // Each case gets a new decoder with default arguments, so no case can influence another.
  KeyDecoder::Result result =
      KeyDecoder().decode(c.bytes, c.moreMayCome ? Input::mayContinue : Input::complete);
  EXPECT_EQ(result.status, c.status);
  if (c.status == Status::key) {
    EXPECT_EQ(result.key, c.key);
  }
  if (c.status != Status::incomplete) {
    EXPECT_EQ(result.length, c.length);
  }
}

// Lengths show where the next key begins. ESC [ 2 0 0 ~ x drops 6 bytes and leaves the x; ESC [ 1
// followed by byte 1 drops 3 and leaves the control byte. ESC before something it forms no Alt key
// with takes 1 byte, so the rest is decoded by itself. The noise case has 2 + 40 = 42 bytes and no
// final byte, yet is dropped though more may come: waiting has a limit. C3 BC is U+00FC, which
// code page 437 holds at 0x81.
INSTANTIATE_TEST_SUITE_P(
    Cases, BytesTest,
    ::testing::Values(
        BytesCase{"LoneEscWaits", "\x1B", true, Status::incomplete, {}, 0},
        BytesCase{"LoneEscIsTheEscKey", "\x1B", false, Status::key, Key::character(control::ESC), 1},
        BytesCase{"EscThenEscIsTwoKeys", "\x1B\x1B[A", true, Status::key, Key::character(control::ESC), 1},
        BytesCase{"EscThenControlByte", "\x1B\x01", true, Status::key, Key::character(control::ESC), 1},
        BytesCase{"EscBeforeAUtf8Character", "\x1B\xC3\xBC", true, Status::key, Key::character(control::ESC),
                  1},
        BytesCase{"EscThenABlankIsTwoKeys", "\x1B ", true, Status::key, Key::character(control::ESC), 1},
        BytesCase{"EscThenAFullStopIsTwoKeys", "\x1B.x", true, Status::key, Key::character(control::ESC), 1},
        BytesCase{"CutOffCsiIsDroppedWhole", "\x1B[1;5", false, Status::dropped, {}, 5},
        BytesCase{"UnknownCsiIsDroppedWhole", "\x1B[200~x", true, Status::dropped, {}, 6},
        BytesCase{"PrivateCsiIsDroppedWhole", "\x1B[?1;2cx", true, Status::dropped, {}, 7},
        BytesCase{"CtrlAltIsDropped", "\x1B[1;7D", true, Status::dropped, {}, 6},
        BytesCase{"BrokenCsiDropsWhatCame", "\x1B[1\x01", true, Status::dropped, {}, 3},
        BytesCase{"NoiseIsNotWaitedOn", "\x1B[" + std::string(40, '1'), true, Status::dropped, {}, 42},
        BytesCase{"AltEnterIsAKey", "\x1B\r", true, Status::key, Key::special(keycode::altEnter), 2},
        BytesCase{"AltBackspaceIsAKey", "\x1B\x7F", true, Status::key, Key::special(keycode::altBackspace),
                  2},
        BytesCase{"KeypadEnter", "\x1BOM", true, Status::key, Key::character(control::CR), 3},
        BytesCase{"KeypadDigitInApplicationMode", "\x1BOq", true, Status::key, Key::character('1'), 3},
        BytesCase{"DelIsBackspace", "\x7F", true, Status::key, Key::character(control::BS), 1},
        BytesCase{"BsIsBackspace", "\x08", true, Status::key, Key::character(control::BS), 1},
        BytesCase{"Enter", "\r", true, Status::key, Key::character(control::CR), 1},
        BytesCase{"CtrlC", "\x03", true, Status::key, Key::character(control::ctrl('C')), 1},
        BytesCase{"Letter", "ab", true, Status::key, Key::character('a'), 1},
        BytesCase{"UmlautToCodePage437", "\xC3\xBC", true, Status::key, Key::character(0x81), 2},
        BytesCase{"CapitalUmlaut", "\xC3\x9C", true, Status::key, Key::character(0x9A), 2},
        BytesCase{"SharpS", "\xC3\x9F", true, Status::key, Key::character(0xE1), 2},
        BytesCase{"SuperscriptTwo", "\xC2\xB2", true, Status::key, Key::character(0xFD), 2},
        BytesCase{"BoxDrawing", "\xE2\x95\x90", true, Status::key, Key::character(0xCD), 3},
        BytesCase{"CutUtf8Waits", "\xE2\x95", true, Status::incomplete, {}, 0},
        BytesCase{"CutUtf8Resolved", "\xE2\x95", false, Status::key, Key::unsupported(), 2},
        BytesCase{"EuroSignIsUnsupported", "\xE2\x82\xAC", true, Status::key, Key::unsupported(), 3},
        BytesCase{"EmojiIsUnsupported", "\xF0\x9F\x98\x80", true, Status::key, Key::unsupported(), 4},
        BytesCase{"StrayContinuationByte", "\x9Bx", true, Status::key, Key::unsupported(), 1},
        BytesCase{"BadContinuation", "\xC3x", true, Status::key, Key::unsupported(), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The constructor's table adds sequences to the built-in ones and does not replace them. It is
// consulted for longer sequences, while a one-byte entry has no effect.
TEST(KeyDecoderTest, TheRunningTerminalsEntriesComeFirst) {
  // A terminal that sends its own forms for F1 and Home.
  KeyDecoder decoder({{"\x1B[M", keycode::f1}, {"\x1BXh", keycode::home}, {"x", keycode::up}});
  auto f1 = decoder.decode("\x1B[M", Input::mayContinue);
  EXPECT_EQ(f1.key, Key::special(keycode::f1));
  // ESC X is the beginning of the entry ESC X h, so the decoder has to wait for a third byte and
  // must not settle on the first two.
  EXPECT_EQ(decoder.decode("\x1BX", Input::mayContinue).status, Status::incomplete);
  auto home = decoder.decode("\x1BXh", Input::mayContinue);
  EXPECT_EQ(home.key, Key::special(keycode::home));
  EXPECT_EQ(home.length, 3u);
  // Single bytes are never taken from it: x stays a letter.
  EXPECT_EQ(decoder.decode("x", Input::mayContinue).key, Key::character('x'));
  // The built-in forms still hold beside it.
  EXPECT_EQ(decoder.decode("\x1B[A", Input::mayContinue).key, Key::special(keycode::up));
}

// A Latin-1 terminal sends one byte per character: it is taken as that
// character, not as the start of a UTF-8 sequence.
TEST(KeyDecoderTest, ALatin1TerminalsCharactersAreOneByteEach) {
  // The table of terminal entries is empty here, so the results come from the built-in forms and
  // the Latin-1 setting alone.
  KeyDecoder latin1({}, KeyDecoder::Characters::latin1);
  struct Case {
    std::string bytes;
    Key key;
  };
  // The same character must give the same key as in UTF-8: DF here and C3 9F in the table above
  // both give 0xE1. E4 would open a three-byte UTF-8 sequence, but here it is complete at once.
  // 0x80 is a control code in Latin-1 with no counterpart in code page 437, so it is unsupported
  // and still uses up its byte.
  for (const Case& c : {Case{"\xE4x", Key::character(0x84)}, Case{"\xDC", Key::character(0x9A)},
                        Case{"\xDF", Key::character(0xE1)}, Case{"\xB2", Key::character(0xFD)},
                        Case{"\x80", Key::unsupported()}, Case{"a", Key::character('a')}}) {
    // Input::mayContinue is the harder setting: a decoder that took E4 or DC for a UTF-8 lead byte
    // could answer incomplete.
    KeyDecoder::Result result = latin1.decode(c.bytes, Input::mayContinue);
    EXPECT_EQ(result.status, Status::key) << c.bytes;
    EXPECT_EQ(result.key, c.key) << c.bytes;
    // Holds for the first case too, where the x behind E4 must be left for the next call.
    EXPECT_EQ(result.length, 1u) << c.bytes;
  }
}

}  // namespace
}  // namespace mkq
