#pragma once
// A cupsd of our own in a temporary folder, listening on a socket there, with one queue "Recibo"
// that writes what it prints to a file (a roll of 58 mm paper cut to any length, with a
// printable area 4 mm from the left edge and 3 mm from the right, 300 dpi, pdftopdf as its
// filter). The CUPS
// client library of this process and of its children is pointed at it through CUPS_SERVER.
#include <cstdio>
#include <cups/cups.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "../support/TempDir.h"
#include "platform/Process.h"

class PrivateCupsd {
 public:
  // Empty when the daemon runs; otherwise why it could not be started.
  std::string Start() {
    if (FindExecutable("/usr/sbin/cupsd").empty() || FindExecutable("/usr/sbin/lpadmin").empty())
      return "cupsd or lpadmin not installed";
    const std::string d = fDir.Folder();
    ::chmod(fDir.File("").c_str(), 0755);  // the filters run as lp
    for (const char* sub : {"spool", "cache", "state", "log", "ppd", "ssl"}) std::filesystem::create_directories(d + sub);
    fSocket = d + "cups.sock";
    TempDir::Write(d + "cupsd.conf", "Listen " + fSocket +
                                         "\nLogLevel debug\nWebInterface No\nBrowsing No\nDefaultAuthType None\n"
                                         "PreserveJobFiles Yes\nPreserveJobHistory Yes\n"
                                         "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n" +
                                         kOpenPolicy);
    TempDir::Write(d + "cups-files.conf", "FileDevice Yes\nServerRoot " + d + "\nRequestRoot " + d +
                                              "spool\nCacheDir " + d + "cache\nStateDir " + d + "state\nTempDir " + d +
                                              "spool\nErrorLog " + d + "log/error_log\nAccessLog " + d +
                                              "log/access_log\nPageLog " + d +
                                              "log/page_log\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n"
                                              "User lp\nGroup lp\n");
    TempDir::Write(d + "recibo.ppd", kPpd);
    try {
      fDaemon = std::make_unique<TProcess>(std::vector<std::string>{
          "/usr/sbin/cupsd", "-f", "-c", d + "cupsd.conf", "-s", d + "cups-files.conf"});
    } catch (const std::exception& e) {
      return std::string("cupsd did not start: ") + e.what();
    }
    for (int i = 0; i < 100 && !std::filesystem::exists(fSocket); ++i) {
      if (fDaemon->WaitFor(std::chrono::milliseconds(50))) return "cupsd ended: " + TempDir::Read(d + "log/error_log");
    }
    ::setenv("CUPS_SERVER", fSocket.c_str(), 1);
    cupsSetServer(nullptr);  // forget a server this thread may have chosen before
    const ProcessResult r = RunProcess({"/usr/sbin/lpadmin", "-p", "Recibo", "-E", "-v", "file:" + OutputFile(),
                                        "-P", d + "recibo.ppd"},
                                       std::chrono::seconds(30));
    if (r.timedOut || r.exitCode != 0) return "lpadmin failed";
    return "";
  }
  ~PrivateCupsd() {
    if (fDaemon && !fDaemon->Ended()) {
      ::kill(fDaemon->Pid(), SIGTERM);
      fDaemon->WaitFor(std::chrono::seconds(10));
    }
    ::unsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
  }

  std::string OutputFile() const { return fDir.File("out.pdf"); }
  // The document job `jobId` was submitted with, as CUPS received it (before any filter).
  std::string SubmittedDocument(int jobId) const {
    char name[32];
    std::snprintf(name, sizeof name, "spool/d%05d-001", jobId);
    return TempDir::Read(fDir.File(name));
  }
  std::string ErrorLog() const { return TempDir::Read(fDir.File("log/error_log")); }

  struct Job {
    int id;
    ipp_jstate_t state;
    std::string title;
  };
  // The jobs of the queue that reached a final state, oldest first, once `count` have and all of
  // them report their title (or what there is after 20 seconds).
  std::vector<Job> WaitForFinishedJobs(size_t count) {
    std::vector<Job> finished;
    for (int i = 0; i < 400; ++i) {
      cups_job_t* jobs = nullptr;
      const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "Recibo", 0, CUPS_WHICHJOBS_COMPLETED);
      finished.clear();
      for (int j = 0; j < n; ++j) finished.push_back({jobs[j].id, jobs[j].state, jobs[j].title ? jobs[j].title : ""});
      cupsFreeJobs(n, jobs);
      // Right after a job ends cupsd may report it without its name until it has written the
      // job's control file, so a finished job counts only once its title is back.
      const bool titled = std::all_of(finished.begin(), finished.end(), [](const Job& j) { return !j.title.empty(); });
      if (finished.size() >= count && titled) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::sort(finished.begin(), finished.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
    return finished;
  }

 private:
  static constexpr const char* kPpd = R"ppd(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "RECIBO.PPD"
*Manufacturer: "Kelvra"
*Product: "(Recibo)"
*ModelName: "Kelvra Recibo"
*ShortNickName: "Kelvra Recibo"
*NickName: "Kelvra Recibo"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsFilter2: "application/pdf application/vnd.cups-pdf 0 pdftopdf"
*OpenUI *PageSize: PickOne
*DefaultPageSize: X58mm
*PageSize X58mm/58mm: "<</PageSize[164.4 841.9]>>setpagedevice"
*CloseUI: *PageSize
*DefaultImageableArea: X58mm
*ImageableArea X58mm: "11.34 0 155.9 841.9"
*DefaultPaperDimension: X58mm
*PaperDimension X58mm: "164.4 841.9"
*VariablePaperSize: True
*MaxMediaWidth: "164.4"
*MaxMediaHeight: "14400"
*HWMargins: 11.34 0 8.5 0
*CustomPageSize True: "pop pop pop <</PageSize[5 -2 roll]/ImagingBBox null>>setpagedevice"
*ParamCustomPageSize Width: 1 points 72 164.4
*ParamCustomPageSize Height: 2 points 1 14400
*ParamCustomPageSize WidthOffset: 3 points 0 0
*ParamCustomPageSize HeightOffset: 4 points 0 0
*ParamCustomPageSize Orientation: 5 int 0 0
*OpenUI *Resolution: PickOne
*DefaultResolution: 300dpi
*Resolution 300dpi: "<</HWResolution[300 300]>>setpagedevice"
*CloseUI: *Resolution
)ppd";

  // Without a policy of its own cupsd lets only root and its system group add a queue, so a
  // developer who runs the tests as an ordinary user would see every print test skipped. The
  // daemon listens on a socket in a folder of this test alone.
  static constexpr const char* kOpenPolicy = "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";

  TempDir fDir;
  std::string fSocket;
  std::unique_ptr<TProcess> fDaemon;
};
