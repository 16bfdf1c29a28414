/*
 * Tests the Base64 decoder two ways: as a function that returns the bytes, and through
 * DecodeBase64InPlace, which overwrites its argument. Every case runs through both, so the two
 * must agree. Padded, unpadded and all-byte texts must decode exactly. Malformed texts must throw
 * std::runtime_error naming the 1-based position of the first bad character.
 * RemoveLineBreaksAndBlanks may drop only CR, LF, space and tab.
 */
#include <gtest/gtest.h>

#include "ImageHelpers.h"
#include "printing/Base64.h"

namespace {

// The route decodes a document over its own text; both ways must give the same.
std::string DecodedInPlace(std::string text) {
  // The text arrives by value, so the caller's string is untouched and the decoded bytes come back
  // in its place.
  DecodeBase64InPlace(text);
  return text;
}

TEST(Base64, DecodesWithAndWithoutPadding) {
  struct Case {
    std::string text, bytes;
  };
  // "Zg" and "Zm8" are "Zg==" and "Zm8=" without padding and must give the same bytes; "+/+/"
  // exercises the two last alphabet characters, and "AA==" a zero byte that must not end the
  // result.
  const Case cases[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zg", "f"}, {"Zm8", "fo"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)}, {"AA==", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.bytes);
    EXPECT_EQ(DecodedInPlace(c.text), c.bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 256 bytes encode with a "==" tail and 257 bytes with a single "=", so both padding tails go
  // through the in-place path.
  EXPECT_EQ(DecodeBase64(EncodeBase64(all)), all);
  EXPECT_EQ(DecodedInPlace(EncodeBase64(all)), all);
  EXPECT_EQ(DecodedInPlace(EncodeBase64(all + "x")), all + "x");
}

TEST(Base64, RefusesWhatIsNotBase64) {
  // Covers a lone leftover character, short or excess padding, data after padding, a character
  // outside the alphabet, a blank, a line break and the URL-safe alphabet.
  for (const std::string bad : {"Z", "Zg=", "Z===", "Zg==Zg==", "Zm9v!", "Zm 9v", "Zm9v\n", "-_-_"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(DecodeBase64(bad), std::runtime_error);
    EXPECT_THROW(DecodedInPlace(bad), std::runtime_error);
  }
}

TEST(Base64, NamesThePositionOfTheFirstBadCharacter) {
  struct Case {
    std::string text;
    int position;
  } cases[] = {{"Zm9vYm!y", 7},
               {"!m9vYmFy", 1},
               {"Zm9vYmFyZ!", 10},
               {"Zm9vYmF!", 8},
               {"Zg==Zg==", 3},
               {"Zm9vYmFyZm9vYmFyZm9v!mFy", 21}};
  for (const Case& c : cases) {
    for (const bool inPlace : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.text << (inPlace ? " in place" : ""));
      try {
        inPlace ? DecodedInPlace(c.text) : DecodeBase64(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        // Positions count from 1: in "Zm9vYm!y" the '!' sits at index 6 and is reported as 7, and
        // in "Zg==Zg==" the first '=' at index 2 is reported as 3.
        EXPECT_EQ(std::string(e.what()), "Base64 inválido: caractere não permitido na posição " +
                                             std::to_string(c.position) + ".");
      }
    }
  }
}

TEST(Base64, RemovesOnlyLineBreaksBlanksAndTabs) {
  EXPECT_EQ(RemoveLineBreaksAndBlanks(" Zm\r\n9v \n"), "Zm9v");
  EXPECT_EQ(RemoveLineBreaksAndBlanks("\tZm\t\t9v\t"), "Zm9v");
  EXPECT_EQ(RemoveLineBreaksAndBlanks("Zm\v9v\f"), "Zm\v9v\f");
  // Long texts are passed a word at a time until the first blank, wherever it falls.
  for (size_t at = 0; at < 24; ++at) {
    SCOPED_TRACE(at);
    std::string text(40, 'Q');
    text.insert(at, 1, "\r\n \t"[at % 4]);
    EXPECT_EQ(RemoveLineBreaksAndBlanks(text), std::string(40, 'Q'));
  }
  // Control bytes other than tab, CR and LF, and a '!', placed after 16 ordinary characters, must
  // come through untouched.
  EXPECT_EQ(RemoveLineBreaksAndBlanks(std::string(16, 'Q') + "\x01\x1F!"), std::string(16, 'Q') + "\x01\x1F!");
}

}  // namespace
