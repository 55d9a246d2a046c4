/*
 * Feeds option texts such as "COM1:9600,n,8,1,RS" to readOptionText() and compares the
 * ChannelSettings that come back, or the number of the failure raised. Good texts are written as
 * differences from one base setting, so a case also proves that its words change nothing else. Bad
 * texts must all end in the same failure number.
 */
#include "serial/option_text.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/failure.h"
#include "support/failure_number.h"

namespace mkq {
namespace {

// change receives a copy of programSettings() and turns it into what the text must read as; an
// empty body means the text equals the base.
struct GoodText {
  const char* text;
  std::function<void(ChannelSettings&)> change;  // from the program's own settings
};

// What "COM1:9600,n,8,1,RS" reads as. Fields not set here keep the defaults of ChannelSettings, so
// changing one of those defaults also changes what the cases expect.
ChannelSettings programSettings() {
  ChannelSettings s;
  s.speed = 9600;
  s.rtsAsserted = false;
  s.ctsTimeoutMs = 0;
  return s;
}

TEST(OptionTextTest, ReadsEverySettingWithItsDefault) {
  const GoodText cases[] = {
      {"COM1:9600,n,8,1,RS", [](ChannelSettings&) {}},
      {"com1:9600,N,8,1,rs", [](ChannelSettings&) {}},
      {"COM1:9600,n,8,1",
       [](ChannelSettings& s) {
         // Without RS the RTS line is asserted and CTS gets a time-out of 1000 ms. RS turns both
         // off, but a CS word still sets its own time-out, whether it stands before or after RS.
         s.rtsAsserted = true;
         s.ctsTimeoutMs = 1000;
       }},
      {"COM1:9600,n,8,1,CS,RS", [](ChannelSettings& s) { s.ctsTimeoutMs = 1000; }},
      {"COM1:9600,n,8,1,CS250,RS", [](ChannelSettings& s) { s.ctsTimeoutMs = 250; }},
      {"COM1:9600,n,8,1,RS,CS250", [](ChannelSettings& s) { s.ctsTimeoutMs = 250; }},
      {"COM1:9600,n,8,1,RS,DS0",
       [](ChannelSettings& s) {
         s.dsrTimeoutMs = 0;
         // The open time-out follows the other two unless OP gives it a number: DS0 brings it to
         // 0, and DS300 with CD2000 makes it 20000, ten times the larger.
         s.openTimeoutMs = 0;
       }},
      {"COM1:9600,n,8,1,RS,DS300,CD2000",
       [](ChannelSettings& s) {
         s.dsrTimeoutMs = 300;
         s.cdTimeoutMs = 2000;
         s.openTimeoutMs = 20000;
       }},
      {"COM1:9600,n,8,1,RS,OP500", [](ChannelSettings& s) { s.openTimeoutMs = 500; }},
      {"COM1:9600,n,8,1,RS,OP", [](ChannelSettings&) {}},
      {"COM1:9600,n,8,1,RS,RB2048,TB64",
       [](ChannelSettings& s) {
         s.receiveQueueBytes = 2048;
         s.transmitQueueBytes = 64;
       }},
      {"COM1:9600,n,8,1,RS,LF,PE,BIN",
       [](ChannelSettings& s) {
         // LF and PE each set a flag, whereas BIN is accepted and changes nothing.
         s.lineFeedAfterCr = true;
         s.reportParityErrors = true;
       }},
      {"COM2:75,E,7,2,RS",
       [](ChannelSettings& s) {
         s.portNumber = 2;
         s.speed = 75;
         s.parity = Parity::even;
         s.dataBits = 7;
         s.stopBits = 2;
       }},
      {"COM1:19200,o,5,1,RS",
       [](ChannelSettings& s) {
         s.speed = 19200;
         s.parity = Parity::odd;
         s.dataBits = 5;
       }},
      {"COM1:1800,S,6,1,RS",
       [](ChannelSettings& s) {
         s.speed = 1800;
         s.parity = Parity::space;
         s.dataBits = 6;
       }},
      {"COM1:110,m,7,1,RS",
       [](ChannelSettings& s) {
         s.speed = 110;
         s.parity = Parity::mark;
         s.dataBits = 7;
       }},
  };
  for (const GoodText& c : cases) {
    ChannelSettings expected = programSettings();
    c.change(expected);
    ChannelSettings read;
    try {
      read = readOptionText(c.text);
    } catch (const Failure& failure) {
      // A failure is reported for its own text and the loop goes on, so one bad case does not hide
      // the rest.
      ADD_FAILURE() << c.text << " failed with " << static_cast<int>(failure.number());
      continue;
    }
    EXPECT_TRUE(read == expected) << c.text;
  }
}

// Many of these sit one step away from a text accepted above: parity e is fine with 7 data bits
// but not with 8, and RB2048 is fine but RB0 is not.
TEST(OptionTextTest, RefusesWhatTheChannelCannotDoWith64) {
  const char* bad[] = {
      "",
      "COM1",              // no colon
      "COM1:",             // no fields
      "COM1:9600,n,8",     // stop bits missing
      "COM1:9600,n,8,1,",  // empty option word
      "LPT1:9600,n,8,1",   // not a serial port
      "COM0:9600,n,8,1",
      "COM10:9600,n,8,1",
      "COM1:9601,n,8,1",  // speeds off the list
      "COM1:38400,n,8,1",
      "COM1:-9600,n,8,1",
      "COM1:9600,x,8,1",
      "COM1:9600,ne,8,1",
      "COM1:9600,n,4,1",  // data bits 5 to 8
      "COM1:9600,n,9,1",
      "COM1:9600,e,8,1",  // 8 bits with a parity
      "COM1:9600,n,8,3",
      "COM1:9600,n,8,1,XX",   // unknown words
      "COM1:9600,n,8,1,ASC",  // no text mode on this channel
      "COM1:9600,n,8,1,RS1",
      "COM1:9600,n,8,1,CSx",
      "COM1:9600,n,8,1,DS123456",
      "COM1:9600,n,8,1,RB0",
      "COM1:9600,n,8,1,TB40000",
      "COM1: 9600,n,8,1",
  };
  for (const char* text : bad) {
    EXPECT_EQ(failureNumberOf([&] { readOptionText(text); }), FailureNumber::badFileName)
        << '"' << text << '"';
  }
}

}  // namespace
}  // namespace mkq
