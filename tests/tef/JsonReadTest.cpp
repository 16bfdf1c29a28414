/*
 * Checks ParseClientMessage, which turns client text into a parsed message or nothing, and
 * GetJSONField, which reads one member of that message as text. The tests fix how each JSON kind
 * prints and the exception for a missing member. They also fix which texts count as JSON, and
 * require the quicker path for long strings to agree with nlohmann's own parser. Two caps are
 * covered: kMaxClientMessageDepth for nesting and kMaxClientMessageValues for the count of values.
 */
#include "tef/JsonRead.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(JsonReadTest, GetJSONFieldReadsEveryKindAsText) {
  const auto msg = ParseClientMessage(
      R"({"s":"Sessão\/x","empty":"","i":-17,"u":18446744073709551615,"f":10.5,"f2":1.0,)"
      R"("tiny":1.5e-7,"huge":1e20,"t":true,"fl":false,"nil":null,"arr":[1,"a/é"],"obj":{"b":2,"a":1}})");
  ASSERT_TRUE(msg);
  struct Case {
    std::string name, text;
  };
  // Fractions print with a decimal comma and an upper-case E ("10,5", "1,5E-7", "1E20"), while a
  // whole double loses its ".0". Null reads as empty text. Strings come back unescaped
  // ("Sessão\/x" gives "Sessão/x"), but arrays and objects come back as compact JSON in member
  // order, with slash and non-ASCII escaped again. The largest unsigned 64-bit number stays exact.
  const Case cases[] = {
      {"s", "Sessão/x"},   {"empty", ""},      {"i", "-17"},      {"u", "18446744073709551615"},
      {"f", "10,5"},       {"f2", "1"},        {"tiny", "1,5E-7"}, {"huge", "1E20"},
      {"t", "true"},       {"fl", "false"},    {"nil", ""},
      {"arr", R"([1,"a\/\u00E9"])"},           {"obj", R"({"b":2,"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetJSONField(*msg, c.name), c.text);
  }
}

TEST(JsonReadTest, MissingMemberRaisesItsMessage) {
  const auto msg = ParseClientMessage(R"({"route":"/version"})");
  ASSERT_TRUE(msg);
  // The message names the member as it was asked for. A member that differs only in case is
  // missing.
  try {
    GetJSONField(*msg, "Route");  // names compare exactly
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Campo Route nao encontrado.");
  }
  // A message that is not an object has no members, so any read throws.
  EXPECT_THROW(GetJSONField(*ParseClientMessage("[1]"), "route"), std::runtime_error);
}

TEST(JsonReadTest, ParseClientMessageTellsJsonFromText) {
  struct Case {
    std::string text;
    bool json;
  };
  // A lone scalar counts as JSON. Empty text, a bare word, an unfinished object and two values in
  // a row do not.
  const Case cases[] = {{"{}", true}, {"[1,2]", true}, {"3", true}, {"\"s\"", true},
                        {"", false},  {"hello", false}, {"{\"a\":", false}, {"{} {}", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseClientMessage(c.text).has_value(), c.json);
  }
}

// Long string values (a "/print" document) take a quicker way through the parse; whatever their
// place, spelling or neighbours, the value read is the one the plain parser reads.
TEST(JsonReadTest, LongStringsReadAsThePlainParserReadsThem) {
  const std::string big(70000, 'A');
  // big2 ends in a slash, which JSON allows unescaped, so the long run is followed by a character
  // that could look like the start of an escape.
  const std::string big2 = std::string(69999, 'b') + "/";
  struct Case {
    std::string name, text;
  };
  std::vector<Case> cases = {
      {"print request", R"({"route":"/print","type":"print","data":")" + big + R"(","file_type":"pdf"})"},
      {"two, and short ones between", "{\"a\":\"" + big + "\",\"x\":[\"s\",1,\"" + big2 + "\"],\"b\":\"t\"}"},
      {"blanks around the colon", "{\"k\" : \"" + big + "\" , \"k2\"\t:\n\"" + big2 + "\"}"},
      {"a long member name", "{\"" + big + "\":\"" + big2 + "\"}"},
      {"escapes", "{\"a\":\"" + big + "\\/\\\"" + big2 + "\\u00e7\"}"},
      {"accents", "{\"a\":\"" + big + "\xC3\xA7\"}"},
      {"the whole message", "\"" + big + "\""},
      {"nested", "[[[{\"a\":[\"" + big + "\"]}]],\"" + big2 + "\"]"},
      {"control character", "{\"a\":\"" + big + "\x01\"}"},
      {"bad UTF-8", "{\"a\":\"" + big + "\xE7\"}"},
      {"not closed", "{\"a\":\"" + big},
      {"escape at the end", "{\"a\":\"" + big + "\\"},
      {"member name without value", "{\"" + big + "\"}"},
      {"stray quote before", "{\"a\":1\"\"" + big + "\"}"},
      {"text after", "{\"a\":\"" + big + "\"} x"},
  };
  // The text is scanned a word at a time: what ends a plain string or spoils it counts wherever
  // it falls in the word.
  for (size_t k = 0; k < 16; ++k) {
    // For k from 0 to 15, a control character, an escaped quote or a closing quote moves through
    // 16 successive positions after the long run. So each kind of byte is met at every offset
    // within a word.
    const std::string lead = "{\"a\":\"" + big + std::string(k, 'c');
    cases.push_back({"control character after " + std::to_string(k), lead + "\x01\"}"});
    cases.push_back({"escaped quote after " + std::to_string(k), lead + "\\\"\"}"});
    cases.push_back({"end after " + std::to_string(k), lead + "\",\"b\":\"" + big2 + "\"}"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nlohmann's parser, run without exceptions, is the reference. When it discards the text,
    // ParseClientMessage must return nothing. Otherwise the two values must be equal, and
    // ordered_json makes member order part of that equality.
    const auto expected = nlohmann::ordered_json::parse(c.text, nullptr, /*allow_exceptions=*/false);
    const auto got = ParseClientMessage(c.text);
    if (expected.is_discarded()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == expected);
    }
  }
}

TEST(JsonReadTest, NestingPastTheLimitIsNotJson) {
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "{\"a\":";
    return text + "1" + std::string(n, '}');
  };
  struct Case {
    std::string name, text;
    bool json;
  };
  const int limit = kMaxClientMessageDepth;
  // Depth counts the outer container. So a member holding limit - 1 nested arrays reaches the
  // limit, and one more is refused. Arrays 100000 deep, closed or not, are refused outright. So is
  // a message whose deep value comes before its route member: the whole message is rejected, not
  // read in part.
  const Case cases[] = {
      {"arrays at the limit", arrays(limit), true},
      {"arrays one past", arrays(limit + 1), false},
      {"objects at the limit", objects(limit), true},
      {"objects one past", objects(limit + 1), false},
      {"a member at the limit", "{\"route\":\"/version\",\"x\":" + arrays(limit - 1) + "}", true},
      {"a member one past", "{\"route\":\"/version\",\"x\":" + arrays(limit) + "}", false},
      {"deep and unclosed", std::string(100000, '['), false},
      {"100000 deep", "{\"route\":\"/print\",\"data\":" + arrays(100000) + "}", false},
      {"deep value, then more members", "{\"x\":" + objects(200) + ",\"route\":\"/version\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseClientMessage(c.text).has_value(), c.json);
  }
}

TEST(JsonReadTest, MessagesPastTheValueLimitAreNotJson) {
  // `n` values in all, the object holding them counted: the object, then n - 1 members or items.
  auto members = [](size_t n) {
    // members(3) gives {"k1":0,"k2":0}, which is three values with the object itself counted.
    // emptyArrays(3) gives [[],[]].
    std::string text = "{";
    for (size_t i = 1; i < n; ++i) text += (i > 1 ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return text + "}";
  };
  auto emptyArrays = [](size_t n) {
    std::string text = "[";
    for (size_t i = 1; i < n; ++i) text += i > 1 ? ",[]" : "[]";
    return text + "]";
  };
  struct Case {
    std::string name, text;
    bool json;
  };
  const size_t limit = kMaxClientMessageValues;
  // At 3 bytes per ",[]", 22,000,000 empty arrays make about 66,000,000 bytes, close to 63 MiB. An
  // 8 MiB document string still counts as one value.
  const Case cases[] = {
      {"members at the limit", members(limit), true},
      {"members one past", members(limit + 1), false},
      {"empty arrays at the limit", emptyArrays(limit), true},
      {"empty arrays one past", emptyArrays(limit + 1), false},
      // what one 62 KiB gzip frame may inflate to: 63 MiB of empty arrays
      {"63 MiB of empty arrays", emptyArrays(22u * 1000 * 1000), false},
      {"past the limit and then not JSON", emptyArrays(limit + 1) + "x", false},
      {"a long document string is one value",
       R"({"route":"/print","type":"print","data":")" + std::string(8 << 20, 'A') + R"("})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseClientMessage(c.text).has_value(), c.json);
  }
}

TEST(JsonReadTest, MemberAtTheLimitReadsAsCompactText) {
  // limit - 1 arrays inside the top object is the deepest value allowed. It must read back as
  // exactly the compact text it was given.
  const std::string inner = std::string(kMaxClientMessageDepth - 1, '[') + std::string(kMaxClientMessageDepth - 1, ']');
  const auto msg = ParseClientMessage("{\"data\":" + inner + "}");
  ASSERT_TRUE(msg);
  EXPECT_EQ(GetJSONField(*msg, "data"), inner);
}

}  // namespace
