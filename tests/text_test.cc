/*
 * Exercises Text, a byte string with a counted length whose bytes are charged to a TextStorage
 * budget. Two limits apply, the longest single text and the room left in the storage, and each
 * raises its own failure number. A failed append leaves the text as it was.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/failure.h"
#include "support/failure_number.h"

namespace mkq {
namespace {

TEST(TextTest, ComparesLengthAndBytesExactly) {
  TextStorage storage(100);
  EXPECT_EQ(Text("abc", storage), Text("abc", storage));
  EXPECT_FALSE(Text("abc", storage) == Text("ABC", storage));
  // The explicit length keeps the zero byte, which a plain literal would lose.
  EXPECT_FALSE(Text("ab", storage) == Text(std::string_view("ab\0", 3), storage));
  EXPECT_EQ(Text(std::string_view("\0\3", 2), storage).length(), 2u);
}

TEST(TextTest, PartFollowsPositionsFromOne) {
  TextStorage storage(100);
  Text text("123456789", storage);
  EXPECT_EQ(text.part(4, 6), "456789");
  // A part reaching past the end is cut short, and a start past the end gives an empty text.
  EXPECT_EQ(text.part(8, 6), "89");
  EXPECT_EQ(text.part(9, 1), "9");
  EXPECT_EQ(text.part(10, 1), "");
  EXPECT_EQ(Text("", storage).part(1, 1), "");
}

TEST(TextTest, LongestTextIs32767Bytes) {
  TextStorage storage(100000);
  Text text(std::string(kMaxTextLength - 1, 'x'), storage);
  text.append('y');
  EXPECT_EQ(text.length(), kMaxTextLength);
  EXPECT_EQ(failureNumberOf([&] { text.append('z'); }), FailureNumber::illegalFunctionCall);
  EXPECT_EQ(text.length(), kMaxTextLength);
  EXPECT_EQ(failureNumberOf([&] { Text("0", storage).append(text.view()); }),
            FailureNumber::illegalFunctionCall);
  EXPECT_EQ(failureNumberOf([&] { text.prepend("0"); }), FailureNumber::illegalFunctionCall);
}

TEST(TextTest, StorageIsSharedAndGivenBack) {
  TextStorage storage(10);
  {
    Text a("12345", storage);
    Text b = a;
    EXPECT_EQ(storage.used(), 10u);
    // Each copy is charged in full, 5 + 5 of 10, so one more byte fails.
    EXPECT_EQ(failureNumberOf([&] { b.append('6'); }), FailureNumber::outOfTextSpace);
    EXPECT_EQ(b, "12345");
    Text c = std::move(a);
    // A move hands the charge over without adding to it.
    EXPECT_EQ(storage.used(), 10u);
  }
  EXPECT_EQ(storage.used(), 0u);
}

TEST(TextTest, EndlessGrowthRunsOutOfSharedStorageBeforeTheLengthLimit) {
  // Without a storage argument the text draws on a shared default one.
  Text reply;
  std::optional<FailureNumber> number = failureNumberOf([&] {
    for (;;) reply.append('x');
  });
  EXPECT_EQ(number, FailureNumber::outOfTextSpace);
  EXPECT_LT(reply.length(), kMaxTextLength);
  EXPECT_GT(reply.length(), kTextStorageBytes - 100);
}

}  // namespace
}  // namespace mkq
