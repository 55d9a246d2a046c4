// The failure catalogue: the German texts word for word, the fallback for
// every other number, and the English meanings of the failures raised.
#include "common/failure_catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace mkq {
namespace {

// The names the program raises by, with the number each stands for and its
// text: the number is what the cycle log records.
TEST(FailureCatalogueTest, CatalogueHoldsTheGivenTextsWordForWord) {
  struct Given {
    FailureNumber name;
    int number;
    std::string_view text;
  };
  const Given given[] = {
      {FailureNumber::illegalFunctionCall, 5, "Unzul\x84ssiger Funktionsaufruf"},
      {FailureNumber::outOfMemory, 7, "Speicherkapazit\x84t reicht nicht aus"},
      {FailureNumber::outOfTextSpace, 14, "Platz f\x81r Zeichenkette nicht ausreichend"},
      {FailureNumber::deviceTimeout, 24, "Laufzeitfehler am Ger\x84t"},
      {FailureNumber::internalError, 51, "Interner Fehler"},
      {FailureNumber::badFileNameOrNumber, 52, "Falscher Dateiname oder Dateinummer"},
      {FailureNumber::fileAlreadyOpen, 55,
       "Datei bereits ge\x94"
       "ffnet"},
      {FailureNumber::deviceIoError, 57, "Ger\x84te-E/A-Fehler"},
      {FailureNumber::inputPastEnd, 62, "Eingabe nach Dateiende"},
      {FailureNumber::badFileName, 64, "Unzul\x84ssiger Dateiname"},
      {FailureNumber::deviceUnavailable, 68, "Ger\x84t nicht verf\x81gbar"},
      {FailureNumber::communicationBufferOverflow, 69, "\232berlauf des Kommunikationspuffers"},
      {FailureNumber::permissionDenied, 70, "Zugriff verweigert"},
      {FailureNumber::unprintable, 255, "Fehler kann nicht ausgegeben werden"},
  };
  for (const Given& g : given) {
    EXPECT_EQ(static_cast<int>(g.name), g.number) << g.text;
    EXPECT_EQ(messageText(FailureNumber{g.number}), g.text) << g.number;
  }
}

TEST(FailureCatalogueTest, EveryListedNumberHasItsOwnTextAndOthersTheFallback) {
  const std::string_view fallback = messageText(FailureNumber::unprintable);
  const std::set<int> listed = {2,  3,  4,  5,  6,  7,  9,  10, 11, 13, 14, 16, 19, 20, 24,
                                25, 27, 39, 40, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 61,
                                62, 63, 64, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76};
  std::set<std::string_view> texts;
  for (int number = 0; number <= 300; ++number) {
    if (number == 255) continue;
    std::string_view text = messageText(FailureNumber{number});
    if (!listed.count(number)) {
      EXPECT_EQ(text, fallback) << number;
      continue;
    }
    EXPECT_NE(text, fallback) << number;
    EXPECT_TRUE(texts.insert(text).second) << number << " repeats a text";
    // Code page 437 throughout: no UTF-8 lead byte, no control byte.
    for (unsigned char byte : text) {
      EXPECT_GE(byte, 0x20) << number;
      EXPECT_NE(byte, 0xC3) << number;
    }
  }
}

// The line on standard error names each failure the program raises in
// English; a number it never raises has no meaning of its own there.
TEST(FailureCatalogueTest, EveryNumberTheProgramRaisesHasAnEnglishMeaning) {
  const std::set<int> raised = {5, 7, 14, 24, 51, 52, 55, 57, 62, 64, 68, 69, 70};
  std::set<std::string_view> meanings;
  for (int number = 0; number <= 300; ++number) {
    std::string_view meaning = englishMeaning(FailureNumber{number});
    if (!raised.count(number)) {
      EXPECT_EQ(meaning, "") << number;
      continue;
    }
    EXPECT_TRUE(meanings.insert(meaning).second) << number << " repeats a meaning";
    EXPECT_FALSE(meaning.empty()) << number;
    for (unsigned char c : meaning) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << number;
  }
  EXPECT_EQ(englishMeaning(FailureNumber::deviceUnavailable), "device not available");
}

}  // namespace
}  // namespace mkq
