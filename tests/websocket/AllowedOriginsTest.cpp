// The Origin of an opening request and the "security/allowed_origins" list it is checked against.
#include <gtest/gtest.h>

#include "websocket/WebSocketCodec.h"

namespace {

// Each case pairs a raw list with the origins expected back: blank or comma-only input gives none,
// and the fourth case shows entries trimmed, empty ones skipped and a trailing slash removed.
TEST(AllowedOrigins, ListIsSplitTrimmedAndEmptyEntriesDropped) {
  struct Case { const char* list; std::vector<std::string> origins; };
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"https://pdv.loja", {"https://pdv.loja"}},
      {" https://pdv.loja/ ,http://localhost:8080,, ", {"https://pdv.loja", "http://localhost:8080"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(ParseAllowedOrigins(c.list), c.origins);
  }
}

// Only a header named exactly Origin, in any letter case, supplies the value, with a trailing CR
// and spaces trimmed; the X-Origin and Origin-Extra cases show near names are ignored.
TEST(AllowedOrigins, RequestOriginIsTakenFromItsHeaderInAnyCase) {
  struct Case { std::vector<std::string> lines; std::string origin; };
  const Case cases[] = {
      {{"GET / HTTP/1.1", "Host: x"}, ""},
      {{"GET / HTTP/1.1", "Origin: https://pdv.loja\r"}, "https://pdv.loja"},
      {{"GET / HTTP/1.1", "ORIGIN:https://pdv.loja  "}, "https://pdv.loja"},
      {{"GET / HTTP/1.1", "X-Origin: https://evil.example"}, ""},
      {{"GET / HTTP/1.1", "Origin-Extra: https://evil.example"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    THandshakeRequest request;
    for (const auto& line : c.lines) EXPECT_TRUE(request.AddLine(line));
    // The CR-only line is the blank line that ends the request, so AddLine reports false there
    // while every earlier line gets true.
    EXPECT_FALSE(request.AddLine("\r"));
    EXPECT_EQ(request.Origin(), c.origin);
  }
}

}  // namespace
