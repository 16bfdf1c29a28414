#pragma once
// Installing and removing the service as a systemd unit.
//
//   TUnitInstaller installer = UnitInstallerFromEnvironment();
//   int rc = InstallService(installer, ExecutablePath(), programFolder, 64, std::cout, std::cerr);
//
// The unit folder and the systemctl program can be moved with KELVRA_SYSTEMD_DIR and
// KELVRA_SYSTEMCTL (tests and packaging use them; an empty KELVRA_SYSTEMCTL means "none").
#include <chrono>
#include <ostream>
#include <string>

struct TUnitInstaller {
  std::string unitFolder = "/etc/systemd/system";
  std::string systemctl;  // full path; empty when there is none
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

TUnitInstaller UnitInstallerFromEnvironment();

// "KelvraSiTefService.service".
std::string UnitFileName();

// One ExecStart argument, double-quoted, with '\\' and '"' escaped and systemd's specifier and
// variable characters ('%', '$') doubled. Throws std::invalid_argument on control characters.
std::string ExecStartArgument(const std::string& arg);

// A path for a unit setting that lists paths (ReadWritePaths=): double-quoted, '%' doubled.
// Throws std::invalid_argument on control characters, '"' and '\\'.
std::string UnitPathArgument(const std::string& path);

// The account the service runs as; the Debian package creates it (groups lp and dialout).
inline constexpr const char* kServiceUser = "kelvra";
// Descriptors the service holds besides its connections: listener, logs, library, printing,
// the sales callback, with room to spare. Each connection may briefly hold two.
inline constexpr int kUnitFixedDescriptors = 256;
// Connections served at once when the INI does not say ("sitef"/"max_connections").
inline constexpr int kDefaultMaxConnections = 64;

// The hardened unit: runs as kServiceUser with only `programFolder` writable and a descriptor
// limit sized for `maxConnections`.
std::string UnitFileText(const std::string& executable, const std::string& programFolder,
                         int maxConnections = kDefaultMaxConnections);

// Write the unit file and enable it (0), or say why not on `err` (1). Without systemctl the file
// is still written and the result is 0. A missing service user is pointed out on `err`.
int InstallService(const TUnitInstaller& installer, const std::string& executable,
                   const std::string& programFolder, int maxConnections, std::ostream& out,
                   std::ostream& err);
// Disable and remove the unit (0), or say why not (1). Nothing installed is not an error.
int UninstallService(const TUnitInstaller& installer, std::ostream& out, std::ostream& err);
