#pragma once
// The wire form of every message the service sends: compact, members in the order they were
// added, ASCII only (non-ASCII as \u with upper-case hex, UTF-16 pairs above U+FFFF), the
// solidus escaped as \/.
//
//   JsonValue msg = JsonValue::Object();
//   msg.Add("type", "error").Add("message", "Sessão inválida.");
//   msg.Dump()  -> {"type":"error","message":"Sess\u00E3o inv\u00E1lida."}
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Writes `utf8` as a JSON string literal, quotes included. Bytes that are not valid UTF-8 are
// taken as Windows-1252 characters, the only other encoding texts of this service come in.
std::string JsonQuote(std::string_view utf8);

class JsonValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b);
  JsonValue(int n);
  JsonValue(long n);
  JsonValue(long long n);
  JsonValue(unsigned n);
  JsonValue(unsigned long n);
  JsonValue(unsigned long long n);
  JsonValue(double d);  // shortest text that reads back the same; NaN and infinities as null
  JsonValue(const char* s);
  JsonValue(std::string s);
  JsonValue(std::string_view s);

  static JsonValue Object();
  static JsonValue Array();

  // Appends a member (objects) or an element (arrays); throws std::logic_error on other kinds.
  JsonValue& Add(std::string key, JsonValue value);
  JsonValue& Push(JsonValue value);

  // Removes the member `key` of an object; false when there is none (or this is not an object).
  bool Remove(const std::string& key);
  // The member `key` of an object, or nullptr.
  JsonValue* Find(const std::string& key);
  // Elements of an array (empty for other kinds).
  std::vector<JsonValue>& Items() { return fItems; }

  Kind GetKind() const { return fKind; }
  std::string Dump() const;

 private:
  void DumpTo(std::string& out) const;

  Kind fKind = Kind::Null;
  bool fBool = false;
  std::string fText;  // number text or string value
  std::vector<std::pair<std::string, JsonValue>> fMembers;
  std::vector<JsonValue> fItems;
};
