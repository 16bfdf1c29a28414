#pragma once
// Standard base64 (RFC 4648 alphabet with '=' padding), as the print route and the receipt
// pictures carry their bytes.
//
//   std::string bytes = DecodeBase64("aGVsbG8=");   // "hello"
#include <string>

// Decodes `text`; the padding may be left out. Throws std::runtime_error for a character outside
// the alphabet, padding in the middle, or a length that cannot come from whole bytes.
std::string DecodeBase64(const std::string& text);
// The same, the bytes taking the place of the text (a large document is not held twice); on a
// throw the text is left partly overwritten.
void DecodeBase64InPlace(std::string& text);

// `text` without any CR, LF, blank or tab.
std::string RemoveLineBreaksAndBlanks(const std::string& text);
void RemoveLineBreaksAndBlanksInPlace(std::string& text);
