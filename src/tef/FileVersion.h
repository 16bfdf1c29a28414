#pragma once
// Installed versions and the comparison that decides whether an offered version is an update.
//
//   ReadVersionNumbers("V1.0.0.30-BETA")          -> {1, 0, 0, 30}
//   IsNewerVersion({1,0,0,30}, {1,0,0,29})         -> true
//   GetFileVersion("/opt/kelvra/dll/libclisitef.so") -> "1.0.0.29" when it links to
//                                                      libclisitef.so.1.0.0.29
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using VersionNumbers = std::array<uint16_t, 4>;

inline constexpr const char* kVersionNotFound = "Versão não encontrada";

// Up to four groups of decimal digits, anything else skipped before each group; a group that
// does not fit an int reads 0, a value above 65535 keeps its low 16 bits; missing groups are 0.
VersionNumbers ReadVersionNumbers(std::string_view text);

// The offered version is newer when its first number is not lower and its fourth number is
// higher; the second and third numbers take no part.
bool IsNewerVersion(const VersionNumbers& offered, const VersionNumbers& installed);

// "major.minor.release.build".
std::string FormatVersion(const VersionNumbers& v);

// The version of a shared library: the numbers that follow ".so." in the name of the file the
// path finally resolves to (1 to 4 groups, each 0-65535), or kVersionNotFound. A bare file name
// is looked up as the library loader would look it up.
std::string GetFileVersion(const std::string& fileName);

// The version built into this executable.
std::string ServiceVersion();
