#pragma once
// The program folder: where the configuration file, the certificates, the CliSiTef library and
// the logs live. Chosen with "--home DIR" on the command line, else the folder of the executable.
// Callers keep the result and hand it to the objects that need it; nothing here is global.
//
//   std::string folder = ProgramFolderFromArguments(args);   // "/opt/kelvra/" (trailing '/')
#include <string>
#include <vector>

// Absolute folder of the running executable (/proc/self/exe), with a trailing '/'.
// Throws std::runtime_error when the link cannot be read.
std::string ExecutableFolder();

// Absolute path of the running executable.
std::string ExecutablePath();

// `folder` made absolute (against the current folder) and ending with exactly one '/'.
std::string AsProgramFolder(const std::string& folder);

// The value of "--home DIR" or "--home=DIR" among `args` (without the program name), made absolute
// with a trailing '/'; ExecutableFolder() when the option is absent. Throws std::invalid_argument
// when "--home" has no value or an empty one.
std::string ProgramFolderFromArguments(const std::vector<std::string>& args);
