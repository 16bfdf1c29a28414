/*
 * Builds, writes and removes the service's systemd unit. UnitFileText assembles the text, quoting
 * the paths through ExecStartArgument and UnitPathArgument, which throw on characters the unit
 * cannot carry. InstallService writes that text to a temporary file, renames it into place, then
 * runs systemctl daemon-reload and enable; UninstallService disables, removes and reloads. Each
 * failure is reported on err with a result of 1.
 */
#include "service/SystemdUnit.h"

#include <pwd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/Process.h"
#include "service/KelvraSiTefService.h"

namespace {

// Runs systemctl with `args`; false (with the reason on `err`) when it fails.
bool Systemctl(const TUnitInstaller& installer, const std::vector<std::string>& args, std::ostream& err) {
  std::vector<std::string> argv{installer.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string command = "systemctl";
  for (const auto& a : args) command += " " + a;
  try {
    ProcessResult r = RunProcess(argv, installer.timeout);
    if (r.timedOut) {
      err << command << ": sem resposta, interrompido.\n";
      return false;
    }
    if (r.exitCode != 0) {
      err << command << ": falhou (código " << r.exitCode << ").\n";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    err << command << ": " << e.what() << "\n";
    return false;
  }
}

bool ServiceUserExists() {
  passwd pw{};
  passwd* found = nullptr;
  // getpwnam_r fills a caller-supplied buffer with the entry's strings; any failed lookup,
  // including an entry too large for the 16 KiB buffer (ERANGE), counts as no user.
  std::vector<char> buf(16384);
  return ::getpwnam_r(kServiceUser, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

}  // namespace

TUnitInstaller UnitInstallerFromEnvironment() {
  TUnitInstaller installer;
  // An empty KELVRA_SYSTEMD_DIR is ignored and keeps /etc/systemd/system; a non-empty
  // KELVRA_SYSTEMCTL is still resolved through FindExecutable rather than used as given.
  if (const char* dir = std::getenv("KELVRA_SYSTEMD_DIR"); dir && *dir) installer.unitFolder = dir;
  if (const char* ctl = std::getenv("KELVRA_SYSTEMCTL"))
    installer.systemctl = *ctl ? FindExecutable(ctl) : std::string();
  else
    installer.systemctl = FindExecutable("systemctl");
  return installer;
}

std::string UnitFileName() { return std::string(TKelvraSiTefService::kServiceName) + ".service"; }

std::string ExecStartArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // Control characters (below 0x20, and DEL) are rejected, since a newline or similar character
    // would break the one-line ExecStart setting.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw std::invalid_argument("caminho com caractere de controle: não pode ir para a unidade do systemd");
    // For example, a folder named 50%$off becomes "50%%$$off" inside the quotes, and a\b becomes
    // "a\\b".
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string UnitPathArgument(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // Quotes and backslashes are refused here rather than escaped, and only '%' is doubled, so
    // /opt/a%b becomes "/opt/a%%b".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' || c == '\\')
      throw std::invalid_argument("caminho com caractere não aceito pela unidade do systemd: " + path);
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string UnitFileText(const std::string& executable, const std::string& programFolder, int maxConnections) {
  // With the default 64 connections the limit is 256 + 2*64 = 384; a maxConnections of 0 or less
  // counts as 1, giving 258.
  const int openFiles = kUnitFixedDescriptors + 2 * std::max(maxConnections, 1);
  // The service writes only inside its program folder (logs, TEF backups, the INI, CONFITLS.INI,
  // temporary print files); the rest of the system is read-only to it. Port 443 is bound by an
  // unprivileged user through the one capability it keeps. Pinpads are serial or USB devices.
  return std::string("[Unit]\n") +
         "Description=" + TKelvraSiTefService::kDescription + "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + ExecStartArgument(executable) + " --home " + ExecStartArgument(programFolder) + "\n"
         "Restart=on-failure\n"
         "User=" + kServiceUser + "\n"
         "UMask=0027\n"
         "LimitNOFILE=" + std::to_string(openFiles) + "\n"
         "ProtectSystem=strict\n"
         "ReadWritePaths=" + UnitPathArgument(programFolder) + "\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "NoNewPrivileges=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectProc=invisible\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "RemoveIPC=yes\n"
         "SystemCallArchitectures=native\n"
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "DevicePolicy=closed\n"
         "DeviceAllow=char-ttyS rw\n"
         "DeviceAllow=char-ttyUSB rw\n"
         "DeviceAllow=char-ttyACM rw\n"
         "DeviceAllow=char-usb_device rw\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

int InstallService(const TUnitInstaller& installer, const std::string& executable,
                   const std::string& programFolder, int maxConnections, std::ostream& out,
                   std::ostream& err) {
  std::string text;
  try {
    // Escaping errors are caught here, so a bad path yields result 1 and a message instead of an
    // exception.
    text = UnitFileText(executable, programFolder, maxConnections);
  } catch (const std::exception& e) {
    err << "Instalação: " << e.what() << "\n";
    return 1;
  }
  std::filesystem::path unit = std::filesystem::path(installer.unitFolder) / UnitFileName();
  // The text goes to <unit>.new first and is then renamed over the unit, so a failed write never
  // leaves a truncated unit in place; a rename within one folder replaces the target in one step.
  std::filesystem::path tmp = unit;
  tmp += ".new";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    // Checking the stream after close catches both open and write failures, and the partial .new
    // file is then removed.
    if (!file) {
      err << "Não foi possível gravar " << unit.string() << ".\n";
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::permissions(tmp, std::filesystem::perms(0644), ec);
  std::filesystem::rename(tmp, unit, ec);
  if (ec) {
    err << "Não foi possível gravar " << unit.string() << ": " << ec.message() << "\n";
    std::filesystem::remove(tmp, ec);
    return 1;
  }
  out << "Unidade gravada: " << unit.string() << "\n";
  // A missing service user is only a warning: the unit is still written and enabled, and the
  // result stays 0 if systemctl succeeds.
  if (!ServiceUserExists())
    err << "O usuário " << kServiceUser << " não existe: crie-o (adduser --system --group " << kServiceUser
        << ") e dê a ele a pasta " << programFolder << " antes de iniciar o serviço.\n";
  if (installer.systemctl.empty()) {
    err << "systemctl não encontrado: a unidade foi gravada, mas o serviço não foi habilitado.\n";
    return 0;
  }
  // daemon-reload comes before enable, so systemd reads the new or changed unit file before it is
  // linked.
  if (!Systemctl(installer, {"daemon-reload"}, err)) return 1;
  if (!Systemctl(installer, {"enable", UnitFileName()}, err)) return 1;
  out << "Serviço " << TKelvraSiTefService::kServiceName << " habilitado.\n";
  return 0;
}

int UninstallService(const TUnitInstaller& installer, std::ostream& out, std::ostream& err) {
  std::filesystem::path unit = std::filesystem::path(installer.unitFolder) / UnitFileName();
  std::error_code ec;
  // When the existence check itself fails, exists sets ec and returns false, so that case is also
  // treated as not installed.
  if (!std::filesystem::exists(unit, ec)) {
    out << "O serviço não está instalado (" << unit.string() << " não existe).\n";
    return 0;
  }
  // Without systemctl the unit is still removed, with a warning on err; a failed disable returns
  // before the file is touched.
  if (installer.systemctl.empty()) {
    err << "systemctl não encontrado: o serviço não foi desabilitado.\n";
  } else if (!Systemctl(installer, {"disable", UnitFileName()}, err)) {
    return 1;
  }
  if (!std::filesystem::remove(unit, ec) || ec) {
    err << "Não foi possível remover " << unit.string() << ": " << ec.message() << "\n";
    return 1;
  }
  out << "Unidade removida: " << unit.string() << "\n";
  if (!installer.systemctl.empty() && !Systemctl(installer, {"daemon-reload"}, err)) return 1;
  return 0;
}
