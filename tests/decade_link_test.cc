/*
 * Checks the link to a unit at three levels: the bytes of outgoing frames, the cutting of a reply
 * into reading and status, and the exchange over a real serial channel. The first two need no
 * port, as they call free or static functions on fixed strings. The rest joins a SerialChannel to
 * a pseudo-terminal, so the test plays the unit: it sends bytes for the link to read, or receives
 * what the link wrote.
 */
#include "cycle/decade_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "serial/serial_channel.h"
#include "support/pty_pair.h"

namespace mkq {
namespace {

using namespace std::string_literals;

TEST(DecadeLinkTest, FramesCarryTheSetpointAsGiven) {
  // Octal escapes stop after three digits, so the frames below can put digits straight after a
  // control byte; a hex escape would swallow them.
  EXPECT_EQ(setpointFrame(Text("000123")), "\x04\x30\x30\x70\x77\x02\x30\x30\x30\x31\x32\x33\x03"s);
  EXPECT_EQ(setpointFrame(Text("1234567")), "\00400pw\0021234567\003"s);
  // An ETX within the setpoint passes through unescaped, so the frame ends in two of them.
  EXPECT_EQ(setpointFrame(Text("0000a\x03")), "\00400pw\0020000a\003\003"s);
  EXPECT_EQ(queryFrame(), "\x04\x30\x30\x70\x72\x05"s);
}

struct ReplyCase {
  std::string reply;
  std::string reading;
  std::string statusLetter;
};

// GoogleTest finds this by argument lookup; printing the size keeps control bytes out of the test
// output.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.reply.size() << "-byte reply"; }

class ReplyPartsTest : public ::testing::TestWithParam<ReplyCase> {};

// Positions count from 1 and a short reply yields what is there: the 9 bytes of "12345678" and ETX
// give "45678" plus ETX as the reading, and no status.
TEST_P(ReplyPartsTest, ReadingIsPositionsFourToNineAndStatusIsEleven) {
  Text reply(GetParam().reply);
  EXPECT_EQ(DecadeLink::readingOf(reply), GetParam().reading);
  EXPECT_EQ(DecadeLink::statusLetterOf(reply), GetParam().statusLetter);
}

// The length names each case, so a new one needs a length of its own: GoogleTest rejects duplicate
// names.
INSTANTIATE_TEST_SUITE_P(ByLength, ReplyPartsTest,
                         ::testing::Values(ReplyCase{"\x03", "", ""}, ReplyCase{"12\x03", "", ""},
                                           ReplyCase{"123\x03", "\x03", ""},
                                           ReplyCase{"1234567\x03", "4567\x03", ""},
                                           ReplyCase{"12345678\x03", "45678\x03", ""},
                                           ReplyCase{"123456789\x03", "456789", ""},
                                           ReplyCase{"123456789X\x03", "456789", "\x03"},
                                           ReplyCase{"\00200000042 Z\003", "000042", "Z"},
                                           ReplyCase{"\x02"
                                                     "00000042 A\x03trailing\x03",
                                                     "000042", "A"}),
                         [](const auto& info) { return std::to_string(info.param.reply.size()) + "Bytes"; });

TEST(DecadeLinkTest, StatusTextsFollowTheExactUpperCaseLetter) {
  struct Case {
    std::string letter;
    const char* text;
  };
  // Z maps to a single space, which is a text, unlike the empty optional for an unknown letter.
  for (const Case& c : {Case{"Z", " "}, Case{"A", " Allgemeiner Fehler "}, Case{"B", " Fehler beim Einlesen"},
                        Case{"C", " Fehler beim Motor"}, Case{"D", " Fehler beim Einlesen und Motor"},
                        Case{"z", nullptr}, Case{"a", nullptr}, Case{"E", nullptr}, Case{"", nullptr},
                        Case{"\x03", nullptr}, Case{"ZZ", nullptr}}) {
    auto text = DecadeLink::statusTextOf(Text(c.letter));
    if (c.text == nullptr) {
      EXPECT_FALSE(text.has_value()) << c.letter;
    } else {
      ASSERT_TRUE(text.has_value()) << c.letter;
      EXPECT_EQ(*text, c.text);
    }
  }
}

// The unit's end of a pseudo-terminal the channel uses as its port.
class LinkOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    channel = std::make_unique<SerialChannel>(line.slaveName());
    channel->open("COM1:9600,n,8,1,RS");
  }
  void TearDown() override { channel.reset(); }
  void unitSends(std::string_view bytes) { line.send(bytes); }

  // Declared before the channel, so the terminal outlives it.
  testing::PtyPair line{testing::PtyPair::Slave::heldRaw};
  std::unique_ptr<SerialChannel> channel;
};

// The acknowledgement takes one byte; the reply then keeps even the stray X before STX.
TEST_F(LinkOnPty, ReplyEndsAtTheFirstETXAndLeavesTheRestForTheNext) {
  DecadeLink link(*channel);
  unitSends("\006X\00200000042 Z\003\002\003");
  EXPECT_TRUE(link.readAcknowledgement());
  EXPECT_EQ(link.collectReply(), "X\00200000042 Z\003");
  EXPECT_EQ(link.collectReply(), "\x02\x03");
}

TEST_F(LinkOnPty, AnyByteButACKIsNoAcknowledgement) {
  DecadeLink link(*channel);
  // The suffix keeps the zero byte from ending the string. 0x86 is ACK with the top bit set, so
  // all eight bits must count.
  unitSends("\x15\x00\x86\x07"s);
  EXPECT_FALSE(link.readAcknowledgement());
  EXPECT_FALSE(link.readAcknowledgement());
  EXPECT_FALSE(link.readAcknowledgement());
  EXPECT_FALSE(link.readAcknowledgement());
}

// What a send hands back is what the unit received: the frame and the line
// end the channel's settings add, CR alone or CR LF.
TEST(DecadeLinkTest, EachSendHandsBackTheBytesItPutOnTheLine) {
  struct Case {
    const char* options;
    std::string lineEnd;
  };
  for (const Case& c : {Case{"COM1:9600,n,8,1,RS", "\r"}, Case{"COM1:9600,n,8,1,RS,LF", "\r\n"}}) {
    testing::PtyPair line{testing::PtyPair::Slave::heldRaw};
    SerialChannel channel(line.slaveName());
    channel.open(c.options);
    DecadeLink link(channel);
    const std::string setpoint = link.sendSetpoint(Text("000123"));
    EXPECT_EQ(setpoint, "\00400pw\002000123\003"s + c.lineEnd) << c.options;
    const std::string query = link.sendQuery();
    EXPECT_EQ(query, "\00400pr\005"s + c.lineEnd) << c.options;
    // Both sends are read together, which also checks their order.
    EXPECT_EQ(line.receiveUntilQuiet(std::chrono::milliseconds(200)), setpoint + query) << c.options;
  }
}

}  // namespace
}  // namespace mkq
