#pragma once
// Windows-1252, the ANSI code page of TEF files and of the CliSiTef library boundary.
//   AnsiString a = Utf8ToCp1252("Transação");   // 0xE7 0xE3 bytes
//   std::string u = Cp1252ToUtf8(a);
#include <string>
#include <string_view>

// CP1252 bytes. Plain std::string elsewhere holds UTF-8.
using AnsiString = std::string;

std::string Cp1252ToUtf8(std::string_view ansi);
// Characters with no CP1252 form become '?'; invalid UTF-8 bytes are taken as CP1252 already.
AnsiString Utf8ToCp1252(std::string_view utf8);
