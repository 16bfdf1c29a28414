/*
 * Builds JSON text for messages to the client. JsonValue holds a tree of null, booleans, numbers
 * kept as ready text, strings, object members and array items, and Dump writes it compactly in the
 * order things were added. Every string, keys included, passes through QuoteTo, which reads it as
 * UTF-8 and takes any byte that does not start a valid sequence as one CP1252 character, so mixed
 * text still comes out well-formed. Every code point above 0x7F is escaped, so the output is plain
 * ASCII.
 */
#include "tef/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "platform/Cp1252.h"

namespace {

// Decodes one well-formed UTF-8 sequence at `s[i]`; returns its length, or 0 when the bytes
// there are not one (truncated, overlong, a surrogate, beyond U+10FFFF).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  // The minimum refuses overlong forms such as C0 80 for U+0000, which decode to a value below
  // 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

uint32_t Cp1252CodePoint(char byte) {
  const std::string utf8 = Cp1252ToUtf8(std::string_view(&byte, 1));
  uint32_t cp = 0;
  DecodeUtf8(utf8, 0, cp);
  return cp;
}

void AppendUnicodeEscape(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

void AppendCodePoint(std::string& out, uint32_t cp) {
  switch (cp) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    // '/' is escaped as well, and JSON readers take "\/" as '/'.
    case '/': out += "\\/"; return;
    default: break;
  }
  if (cp < 0x20 || (cp > 0x7F && cp <= 0xFFFF)) {
    AppendUnicodeEscape(out, cp);
  } else if (cp > 0xFFFF) {
    // Above U+FFFF a surrogate pair is written: U+1F600 gives v = 0xF600, then 0xD800 + 0x3D =
    // 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    const uint32_t v = cp - 0x10000;
    AppendUnicodeEscape(out, 0xD800 + (v >> 10));
    AppendUnicodeEscape(out, 0xDC00 + (v & 0x3FF));
  } else {
    out += static_cast<char>(cp);
  }
}

void QuoteTo(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(s, i, cp);
    if (len == 0) {
      cp = Cp1252CodePoint(s[i]);
      len = 1;
    }
    AppendCodePoint(out, cp);
    i += len;
  }
  out += '"';
}

template <typename Int>
std::string IntegerText(Int n) {
  // 32 bytes hold any 64-bit integer with its sign, so to_chars does not run out of room.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string JsonQuote(std::string_view utf8) {
  std::string out;
  // Two bytes for the quotes; escapes only make the result longer.
  out.reserve(utf8.size() + 2);
  QuoteTo(out, utf8);
  return out;
}

JsonValue::JsonValue(bool b) : fKind(Kind::Bool), fBool(b) {}
JsonValue::JsonValue(int n) : fKind(Kind::Number), fText(IntegerText(n)) {}
JsonValue::JsonValue(long n) : fKind(Kind::Number), fText(IntegerText(n)) {}
JsonValue::JsonValue(long long n) : fKind(Kind::Number), fText(IntegerText(n)) {}
JsonValue::JsonValue(unsigned n) : fKind(Kind::Number), fText(IntegerText(n)) {}
JsonValue::JsonValue(unsigned long n) : fKind(Kind::Number), fText(IntegerText(n)) {}
JsonValue::JsonValue(unsigned long long n) : fKind(Kind::Number), fText(IntegerText(n)) {}

JsonValue::JsonValue(double d) {
  // NaN and infinities leave fKind and fText as they start, with no number text.
  if (!std::isfinite(d)) return;  // JSON has no text for them
  char buf[64];
  // to_chars gives the shortest text that reads back to the same double, with '.' as separator
  // whatever the locale, unlike the ',' text GetJSONField produces when reading.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  fKind = Kind::Number;
  fText.assign(buf, res.ptr);
}

// A null pointer gives the empty string.
JsonValue::JsonValue(const char* s) : fKind(Kind::String), fText(s ? s : "") {}
JsonValue::JsonValue(std::string s) : fKind(Kind::String), fText(std::move(s)) {}
JsonValue::JsonValue(std::string_view s) : fKind(Kind::String), fText(s) {}

JsonValue JsonValue::Object() {
  JsonValue v;
  v.fKind = Kind::Object;
  return v;
}

JsonValue JsonValue::Array() {
  JsonValue v;
  v.fKind = Kind::Array;
  return v;
}

// Appends without looking for the key, so a key added twice is written twice, in insertion order.
JsonValue& JsonValue::Add(std::string key, JsonValue value) {
  if (fKind != Kind::Object) throw std::logic_error("JsonValue::Add on a value that is not an object");
  fMembers.emplace_back(std::move(key), std::move(value));
  return *this;
}

JsonValue& JsonValue::Push(JsonValue value) {
  if (fKind != Kind::Array) throw std::logic_error("JsonValue::Push on a value that is not an array");
  fItems.push_back(std::move(value));
  return *this;
}

// Removes only the first member with this key; returns false when there is none.
bool JsonValue::Remove(const std::string& key) {
  for (auto it = fMembers.begin(); it != fMembers.end(); ++it) {
    if (it->first == key) {
      fMembers.erase(it);
      return true;
    }
  }
  return false;
}

// Returns the first match, so a member can be changed in place.
JsonValue* JsonValue::Find(const std::string& key) {
  for (auto& member : fMembers)
    if (member.first == key) return &member.second;
  return nullptr;
}

std::string JsonValue::Dump() const {
  std::string out;
  DumpTo(out);
  return out;
}

// Recurses once per level of nesting; members and items come out in the order they were added,
// separated by commas with no spaces.
void JsonValue::DumpTo(std::string& out) const {
  switch (fKind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += fBool ? "true" : "false"; break;
    case Kind::Number: out += fText; break;
    case Kind::String: QuoteTo(out, fText); break;
    case Kind::Array: {
      out += '[';
      for (size_t i = 0; i < fItems.size(); ++i) {
        if (i) out += ',';
        fItems[i].DumpTo(out);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      for (size_t i = 0; i < fMembers.size(); ++i) {
        if (i) out += ',';
        QuoteTo(out, fMembers[i].first);
        out += ':';
        fMembers[i].second.DumpTo(out);
      }
      out += '}';
      break;
    }
  }
}
