/*
 * Pins down the client side of a serial line carried over telnet: which server bytes the decoder
 * passes on as data, what it answers, and the exact commands the encoder sends. The decoder
 * remembers earlier negotiation, so the table test gives each run a fresh one, while the tests of
 * modem lines and of storms feed one decoder repeatedly on purpose. Inputs are built from the
 * named command bytes and comPort().
 */
#include "serial/telnet_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace mkq {
namespace {

using namespace std::string_literals;

// Server bytes, spelled with these to keep the table readable.
const std::string IAC = "\xFF", WILL = "\xFB", WONT = "\xFC", DO = "\xFD", DONT = "\xFE", SB = "\xFA",
                  SE = "\xF0", NOP = "\xF1";
// Option 44, the telnet COM port control option.
const std::string COM = "\x2C";

// Frames a body as one sub-negotiation: 6A 08 becomes FF FA 2C 6A 08 FF F0. It does not double a
// 255 in the body, so callers write IAC + IAC themselves.
std::string comPort(const std::string& body) { return IAC + SB + COM + body + IAC + SE; }

struct Decoded {
  std::string data;
  std::string replies;
};

Decoded decodeWhole(TelnetDecoder& decoder, const std::string& in) {
  Decoded out;
  decoder.feed(reinterpret_cast<const std::uint8_t*>(in.data()), in.size(), out.data, out.replies);
  return out;
}

// The same two strings go into every call, so this works only if feed() appends to them. It puts a
// split at every possible place, even between IAC and its command.
Decoded decodeByteByByte(TelnetDecoder& decoder, const std::string& in) {
  Decoded out;
  for (char c : in) {
    auto byte = static_cast<std::uint8_t>(c);
    decoder.feed(&byte, 1, out.data, out.replies);
  }
  return out;
}

struct Case {
  const char* what;
  std::string in;
  std::string data;     // as the channel reads it: a data FF doubled, a fault FF 00 00
  std::string replies;  // what the client answers
};

// The literals need care. The s suffix keeps zero bytes that a plain literal would end at. Octal
// \377 stands before the "b" because a hex escape would take that letter as another digit, whereas
// an octal one stops after three digits.
TEST(TelnetDecoderTest, TakesTheCommandsOutOfTheDataInAnySplit) {
  // Binary, COM and option 3 get no answer because the client's opening has already offered or
  // requested them, as the encoder test shows. In the line state cases 08 (framing) and 10 (break)
  // are faults, while 60 has neither bit and leaves no mark.
  const Case cases[] = {
      {"plain data", "\00400pr\005\r", "\00400pr\005\r", ""},
      {"a data 255", "a" + IAC + IAC + "b", "a\xFF\377b", ""},
      {"no-operation between data", "a" + IAC + NOP + "b", "ab", ""},
      {"echo offered, refused once", IAC + WILL + "\x01" + IAC + WILL + "\x01", "", IAC + DONT + "\x01"},
      {"answers to the client's own offers", IAC + DO + "\x00"s + IAC + DO + COM + IAC + WILL + "\x03", "",
       ""},
      {"an unknown option refused once", IAC + DO + "\x18" + IAC + DO + "\x18", "", IAC + WONT + "\x18"},
      {"binary given up is acknowledged once",
       IAC + WILL + "\x00"s + IAC + WONT + "\x00"s + IAC + WILL + "\x00"s + IAC + WONT + "\x00"s, "",
       IAC + DONT + "\x00"s},
      {"a framing fault marks the data where it came", "a" + comPort("\x6A\x08") + "b", "a\xFF\000\000b"s,
       ""},
      {"a break marks the data", comPort("\x6A\x10"), "\xFF\x00\x00"s, ""},
      {"line state without a fault marks nothing", comPort("\x6A\x60"), "", ""},
      {"answers to settings are not data", comPort("\x65\x00\x00\x25\x80"s) + comPort("\x69\x08") + "x", "x",
       ""},
      {"a sub-negotiation too long is dropped whole", comPort("\x6A" + std::string(100, '\x08')) + "ok", "ok",
       ""},
      {"a command cuts a sub-negotiation short", IAC + SB + COM + "\x6A\x08" + IAC + WILL + "\x01" + "z", "z",
       IAC + DONT + "\x01"},
      {"another option's sub-negotiation is ignored", IAC + SB + "\x18\x01" + IAC + SE + "q", "q", ""},
      {"a 255 inside a value is doubled", comPort("\x6A" + IAC + IAC) + "d", "\xFF\000\000d"s, ""},
  };
  for (const Case& c : cases) {
    // Two decoders, because refusals are remembered: a second run on the first would give no reply
    // where one is expected.
    TelnetDecoder whole, bytewise;
    Decoded a = decodeWhole(whole, c.in);
    Decoded b = decodeByteByByte(bytewise, c.in);
    EXPECT_EQ(a.data, c.data) << c.what;
    EXPECT_EQ(a.replies, c.replies) << c.what;
    EXPECT_EQ(b.data, c.data) << c.what << " (byte by byte)";
    EXPECT_EQ(b.replies, c.replies) << c.what << " (byte by byte)";
  }
}

TEST(TelnetDecoderTest, DsrIsWhatTheLastModemStateNoticeSaid) {
  TelnetDecoder decoder;
  EXPECT_FALSE(decoder.modemLines().has_value());
  // 20 is the DSR bit. The next notice, 92, is 80 + 10 + 02: carrier and CTS on, DSR changed, and
  // the 20 bit clear, so DSR is off.
  decodeWhole(decoder, comPort("\x6B\x20"));
  ASSERT_TRUE(decoder.modemLines().has_value());
  EXPECT_TRUE(decoder.modemLines()->dsr);
  decodeWhole(decoder, comPort("\x6B\x92"));  // CD, CTS, DSR changed: DSR off
  EXPECT_FALSE(decoder.modemLines()->dsr);
  EXPECT_TRUE(decoder.modemLines()->carrier);
  decodeWhole(decoder, comPort("\x6B" + IAC + IAC));  // every bit, the 255 doubled
  EXPECT_TRUE(decoder.modemLines()->dsr);
}

TEST(TelnetDecoderTest, ASubNegotiationWithoutEndGivesTheConnectionUp) {
  TelnetDecoder decoder;
  // With the bytes before it, the filler passes the bound and no IAC SE ever comes, so even
  // "after" must not appear as data.
  Decoded out = decodeWhole(
      decoder, IAC + SB + COM + "\x6B" + std::string(TelnetDecoder::kMaxSubnegotiationSpan, 'x') + "after");
  EXPECT_TRUE(decoder.broken());
  EXPECT_EQ(out.data, "");
  // One just inside the bound is only dropped.
  TelnetDecoder patient;
  // COM, the filler and the closing IAC SE make 1 + (max - 3) + 2 bytes, exactly the bound.
  out = decodeWhole(patient, IAC + SB + COM + std::string(TelnetDecoder::kMaxSubnegotiationSpan - 3, 'x') +
                                 IAC + SE + "after");
  EXPECT_FALSE(patient.broken());
  EXPECT_EQ(out.data, "after");
}

// Each round sends six verbs for each of 256 options, then 5000 modem notices that switch DSR back
// and forth so that every one is a change.
TEST(TelnetDecoderTest, AStormOfRequestsAndNoticesGetsBoundedAnswersAndNotes) {
  TelnetDecoder decoder;
  std::string storm;
  for (int option = 0; option < 256; ++option)
    for (const std::string& verb : {WILL, WONT, DO, DONT, WILL, DO})
      storm += IAC + verb + static_cast<char>(option);
  for (int i = 0; i < 5000; ++i) storm += comPort(i % 2 ? "\x6B\x20" : "\x6B\x00"s);
  Decoded out;
  // One decoder serves all the rounds, so limits that started afresh with each feed would be
  // exceeded here.
  for (int round = 0; round < 20; ++round) {
    Decoded more = decodeWhole(decoder, storm + "d");
    out.data += more.data;
    out.replies += more.replies;
  }
  // The one data byte closing each round must survive the storm. The reply limit below allows four
  // commands of three bytes per option, 3072 bytes in total.
  EXPECT_EQ(out.data, std::string(20, 'd'));
  // At most a refusal and an acknowledgement per option and side, over all rounds.
  EXPECT_LE(out.replies.size(), 4u * 256u * 3u);
  EXPECT_LE(decoder.takeNotes().size(), TelnetDecoder::kMaxNotes + 1);
}

TEST(TelnetEncoderTest, TheOpeningSetsTheLineAndAsksForDsrAndFaults) {
  // Compared as one string, so the order counts too: negotiation first, then the line settings,
  // the notice masks and the purge. 00 00 25 80 is 0x2580, or 9600.
  std::string expected = IAC + WILL + "\x00"s + IAC + DO + "\x00"s + IAC + WILL + "\x03" + IAC + DO + "\x03" +
                         IAC + WILL + COM + comPort("\x01\x00\x00\x25\x80"s) +  // 9600, four bytes big-endian
                         comPort("\x02\x08") + comPort("\x03\x01") + comPort("\x04\x01") +
                         comPort("\x05\x01") +                        // no flow control
                         comPort("\x05\x08") + comPort("\x05\x0C") +  // DTR on, RTS off
                         comPort("\x0A\x1E") +                        // break, framing, parity, overrun
                         comPort("\x0B\x22") +                        // DSR and its change
                         comPort("\x0C\x03");                         // purge both
  EXPECT_EQ(openingCommands(LineSetup{}), expected);
  // Switching DTR off changes 08 to 09; RTS off is the same 0C as in the opening.
  EXPECT_EQ(modemLineCommands({.dtr = false, .rts = false}), comPort("\x05\x09") + comPort("\x05\x0C"));
}

// Three of the six bytes are 255, so nine come out. The 0D 00 pair shows that a carriage return
// passes without padding.
TEST(TelnetEncoderTest, ADataByte255IsDoubledAndNothingElseChanges) {
  std::string out;
  const std::uint8_t bytes[] = {0x04, 0xFF, 0x0D, 0x00, 0xFF, 0xFF};
  appendData(out, bytes, sizeof bytes);
  EXPECT_EQ(out, "\x04\xFF\xFF\x0D\x00\xFF\xFF\xFF\xFF"s);
}

}  // namespace
}  // namespace mkq
