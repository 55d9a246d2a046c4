/*
 * Checks that bytes survive the way into hexadecimal text and back, and that malformed text gives
 * no value at all.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace mkq {
namespace {

using namespace std::string_literals;

TEST(Hex, BytesGoThereAndBackExactly) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The s suffix keeps the leading zero byte; a plain literal would count as empty.
  EXPECT_EQ(hexOf("\x00\x0F\xA0\xFF"s), "000FA0FF");
  EXPECT_EQ(spacedHexOf("\x04\x30\xFF"), "04 30 FF");
  EXPECT_EQ(spacedHexOf(""), "");
  EXPECT_EQ(bytesOfHex(hexOf(all)), all);
  EXPECT_EQ(bytesOfHex("0aFf"), "\x0A\xFF");
  EXPECT_EQ(bytesOfHex(""), "");
}

TEST(Hex, WhatIsNoHexadecimalGivesNoBytes) {
  for (const char* text : {"0", "4G", "0x41", " 41", "41 "})
    EXPECT_EQ(bytesOfHex(text), std::nullopt) << text;
}

}  // namespace
}  // namespace mkq
