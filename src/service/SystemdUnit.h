#pragma once
// Installing and removing the service as a systemd unit.
//
//   TUnitInstaller installer = UnitInstallerFromEnvironment();
//   int rc = InstallService(installer, ExecutablePath(), programFolder, std::cout, std::cerr);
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

std::string UnitFileText(const std::string& executable, const std::string& programFolder);

// Write the unit file and enable it (0), or say why not on `err` (1). Without systemctl the file
// is still written and the result is 0.
int InstallService(const TUnitInstaller& installer, const std::string& executable,
                   const std::string& programFolder, std::ostream& out, std::ostream& err);
// Disable and remove the unit (0), or say why not (1). Nothing installed is not an error.
int UninstallService(const TUnitInstaller& installer, std::ostream& out, std::ostream& err);
