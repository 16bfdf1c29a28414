#!/usr/bin/python3
"""A cupsd of our own in a folder of its own, listening on a socket there, with one receipt queue
"Recibo" that never reaches a real printer: by default a roll of 58 mm paper cut to any length, a
printable area that leaves 4 mm on the left and 3 mm on the right (MARGINS_MM), 300 dpi, pdftopdf
as its filter, writing what it prints to one file. Submitted documents are kept in the spool
folder, so a test can read back exactly what each job received. Programs reach it through
CUPS_SERVER=<cupsd.socket>. Nothing of the machine's own CUPS (its queues, its daemon) is touched.

    cupsd = PrivateCupsd()
    reason = cupsd.start()          # "" when it runs, else why it could not start
    ... env["CUPS_SERVER"] = cupsd.socket ...
    jobs = cupsd.wait_for_completed_jobs(2)
    cupsd.stop()

With `output_dir` every job lands there as a PDF file of its own ("recibo-<job id>.pdf"), as the
demo's printer does. As a program it runs such a daemon until it gets SIGTERM or SIGINT:

    private_cupsd.py --output run/impressos --paper-mm 80 --margins-mm 0,0 --dpi 203 [--dir FOLDER]
    # prints {"socket": ..., "queue": "Recibo"} once the queue is ready
"""
import argparse
import getpass
import glob
import grp
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse

QUEUE = "Recibo"
PAPER_WIDTH_MM = 58
MARGINS_MM = (4, 3)  # left, right: what the queue reports as media-left/right-margin
DPI = 300

# The backend of `output_dir`: the job's document (after the filters, a PDF) becomes a file of its
# own in the folder its device URI names. Run without arguments, it lists itself, as CUPS asks.
_BACKEND = """#!/bin/sh
if [ $# -eq 0 ]; then
  echo 'file kelvra-pdf "Kelvra PDF" "PDF files in a folder"'
  exit 0
fi
umask 022
dir="${DEVICE_URI#kelvra-pdf:}"
out="$dir/recibo-$1.pdf"
if [ -n "$6" ]; then cat "$6" > "$out.tmp" || exit 1; else cat > "$out.tmp" || exit 1; fi
mv "$out.tmp" "$out"
"""

_PPD_TEMPLATE = """*PPD-Adobe: "4.3"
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
*DefaultPageSize: X{mm}mm
*PageSize X{mm}mm/{mm}mm: "<</PageSize[{w} 841.9]>>setpagedevice"
*CloseUI: *PageSize
*DefaultImageableArea: X{mm}mm
*ImageableArea X{mm}mm: "{left} 0 {right_edge} 841.9"
*DefaultPaperDimension: X{mm}mm
*PaperDimension X{mm}mm: "{w} 841.9"
*VariablePaperSize: True
*MaxMediaWidth: "{w}"
*MaxMediaHeight: "14400"
*HWMargins: {left} 0 {right} 0
*CustomPageSize True: "pop pop pop <</PageSize[5 -2 roll]/ImagingBBox null>>setpagedevice"
*ParamCustomPageSize Width: 1 points 72 {w}
*ParamCustomPageSize Height: 2 points 1 14400
*ParamCustomPageSize WidthOffset: 3 points 0 0
*ParamCustomPageSize HeightOffset: 4 points 0 0
*ParamCustomPageSize Orientation: 5 int 0 0
*OpenUI *Resolution: PickOne
*DefaultResolution: {dpi}dpi
*Resolution {dpi}dpi: "<</HWResolution[{dpi} {dpi}]>>setpagedevice"
*CloseUI: *Resolution
"""


def ppd(paper_mm, margins_mm, dpi):
    """The queue's description: roll paper `paper_mm` wide, the print head `margins_mm` (left,
    right) from its edges, `dpi` dots per inch."""
    pt = lambda mm: round(mm * 72 / 25.4, 2)  # noqa: E731
    return _PPD_TEMPLATE.format(mm=paper_mm, w=pt(paper_mm), left=pt(margins_mm[0]),
                                right=pt(margins_mm[1]), right_edge=round(pt(paper_mm) - pt(margins_mm[1]), 2), dpi=dpi)


# Get-Jobs for the jobs that reached a final state; ipptool fills in $uri and $user.
_GET_JOBS = """{
  OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $user
  ATTR keyword which-jobs completed
  ATTR keyword requested-attributes job-id,job-state
  STATUS successful-ok
  DISPLAY job-id
  DISPLAY job-state
}
"""


class Job:
    def __init__(self, job_id, state, title, document):
        self.id = job_id
        self.state = state        # "completed", "aborted" or "canceled"
        self.title = title        # None while cupsd has not yet saved the job
        self.document = document  # the bytes the job was submitted with

    def __repr__(self):
        return "Job(%d, %s, %r, %d bytes)" % (self.id, self.state, self.title, len(self.document))


class PrivateCupsd:
    def __init__(self, folder=None, paper_mm=PAPER_WIDTH_MM, margins_mm=MARGINS_MM, dpi=DPI, output_dir=None):
        """`folder` (made afresh when given; a temporary one otherwise) holds the daemon's whole
        state and is removed by stop()."""
        if folder:
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            self.dir = os.path.abspath(folder)
        else:
            self.dir = tempfile.mkdtemp(prefix="kelvra-cupsd-")
        # In a folder of its own that only its owner may enter: no operation on this daemon needs a
        # password, so nobody else may reach it.
        self.socket = os.path.join(self.dir, "socket", "cups.sock")
        self.output = os.path.join(self.dir, "out.pdf")
        self.output_dir = os.path.abspath(output_dir) if output_dir else None
        self.paper_mm, self.margins_mm, self.dpi = paper_mm, margins_mm, dpi
        self.proc = None

    def _env(self):
        env = dict(os.environ)
        env["CUPS_SERVER"] = self.socket
        return env

    def start(self):
        """Empty text when the daemon and its queue are ready, otherwise the reason it is not."""
        for program in ("/usr/sbin/cupsd", "/usr/sbin/lpadmin", "/usr/bin/ipptool"):
            if not os.access(program, os.X_OK):
                return "%s not installed" % program
        d = self.dir + "/"
        os.chmod(self.dir, 0o755)  # the filters run as lp
        os.makedirs(os.path.dirname(self.socket), mode=0o700, exist_ok=True)
        for sub in ("spool", "cache", "state", "log", "ppd", "ssl"):
            os.makedirs(d + sub, exist_ok=True)
        with open(d + "cupsd.conf", "w") as f:
            f.write("Listen %s\nLogLevel debug\nWebInterface No\nBrowsing No\nDefaultAuthType None\n"
                    "PreserveJobFiles Yes\nPreserveJobHistory Yes\n"
                    "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                    # Nobody but the socket's owner reaches it (see __init__): no operation needs
                    # a password, so that lpadmin works for a user who is not root as well.
                    "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n" % self.socket)
        server_bin = "/usr/lib/cups"
        device = "file:" + self.output
        if self.output_dir:
            server_bin = self._server_bin_with_backend()
            os.makedirs(self.output_dir, exist_ok=True)
            device = "kelvra-pdf:" + self.output_dir
        # As root the filters run as lp; otherwise everything runs as the user who started it.
        user, group = ("lp", "lp") if os.getuid() == 0 else (getpass.getuser(), grp.getgrgid(os.getgid()).gr_name)
        with open(d + "cups-files.conf", "w") as f:
            f.write("FileDevice {fd}\nServerRoot {d}\nRequestRoot {d}spool\nCacheDir {d}cache\nStateDir {d}state\n"
                    "TempDir {d}spool\nErrorLog {d}log/error_log\nAccessLog {d}log/access_log\n"
                    "PageLog {d}log/page_log\nServerBin {sb}\nDataDir /usr/share/cups\n"
                    "User {u}\nGroup {g}\n".format(d=d, sb=server_bin, u=user, g=group,
                                                    fd="No" if self.output_dir else "Yes"))
        with open(d + "recibo.ppd", "w") as f:
            f.write(ppd(self.paper_mm, self.margins_mm, self.dpi))
        with open(d + "get-jobs.test", "w") as f:
            f.write(_GET_JOBS)
        try:
            self.proc = subprocess.Popen(["/usr/sbin/cupsd", "-f", "-c", d + "cupsd.conf", "-s", d + "cups-files.conf"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except OSError as e:
            return "cupsd did not start: %s" % e
        deadline = time.monotonic() + 5
        while not os.path.exists(self.socket):
            if self.proc.poll() is not None:
                return "cupsd ended: %s %s" % (self.proc.stderr.read().decode(errors="replace"), self.error_log())
            if time.monotonic() > deadline:
                return "cupsd did not open its socket: %s" % self.error_log()
            time.sleep(0.05)
        try:
            r = subprocess.run(["/usr/sbin/lpadmin", "-p", QUEUE, "-E", "-v", device,
                                "-P", d + "recibo.ppd"], env=self._env(), capture_output=True, timeout=30)
        except subprocess.TimeoutExpired:
            return "lpadmin did not finish"
        if r.returncode != 0:
            return "lpadmin failed: %s" % r.stderr.decode(errors="replace")
        return ""

    def _server_bin_with_backend(self):
        """The system's CUPS programs, and our backend beside its own ones. A backend that only its
        owner may run is run as root by a root cupsd, so that it may write into the output folder."""
        server_bin = os.path.join(self.dir, "serverbin")
        os.makedirs(os.path.join(server_bin, "backend"))
        for sub in os.listdir("/usr/lib/cups"):
            if sub != "backend":
                os.symlink(os.path.join("/usr/lib/cups", sub), os.path.join(server_bin, sub))
        backend = os.path.join(server_bin, "backend", "kelvra-pdf")
        with open(backend, "w") as f:
            f.write(_BACKEND)
        os.chmod(backend, 0o700)
        return server_bin

    def printed(self):
        """The PDF files of `output_dir`, oldest job first."""
        files = glob.glob(os.path.join(self.output_dir, "recibo-*.pdf"))
        return sorted(files, key=lambda f: int(os.path.basename(f)[len("recibo-"):-len(".pdf")]))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and self.proc.stderr:
            self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "log", "error_log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def completed_jobs(self):
        """The jobs of the queue in a final state, oldest first."""
        uri = "ipp://%s/printers/%s" % (urllib.parse.quote(self.socket, safe=""), QUEUE)
        r = subprocess.run(["/usr/bin/ipptool", "-c", uri, os.path.join(self.dir, "get-jobs.test")],
                           env=self._env(), capture_output=True, text=True, timeout=30)
        jobs = []
        for line in r.stdout.splitlines()[1:]:
            job_id, state = line.split(",")[:2]
            job_id = int(job_id)
            jobs.append(Job(job_id, state, self._title(job_id), self._document(job_id)))
        return sorted(jobs, key=lambda j: j.id)

    def _title(self, job_id):
        """job-name from the job's control file, which cupsd writes shortly after the job ends (once
        a finished job is saved, Get-Jobs no longer reports its name). None until it is there."""
        try:
            with open(os.path.join(self.dir, "spool", "c%05d" % job_id), "rb") as f:
                record = f.read()
        except OSError:
            return None
        # IPP attribute: value tag, name length, name, value length, value.
        at = record.find(b"\x00\x08job-name")
        if at < 0:
            return None
        at += len(b"\x00\x08job-name")
        length = int.from_bytes(record[at:at + 2], "big")
        return record[at + 2:at + 2 + length].decode("utf-8", errors="replace")

    def _document(self, job_id):
        files = sorted(glob.glob(os.path.join(self.dir, "spool", "d%05d-*" % job_id)))
        if not files:
            return b""
        with open(files[0], "rb") as f:
            return f.read()

    def wait_for_completed_jobs(self, count, timeout=60):
        """The jobs in a final state, oldest first, once there are `count` (or what there is at the end)."""
        deadline = time.monotonic() + timeout
        jobs = self.completed_jobs()
        while (len(jobs) < count or any(j.title is None for j in jobs)) and time.monotonic() < deadline:
            time.sleep(0.1)
            jobs = self.completed_jobs()
        return jobs


def main():
    parser = argparse.ArgumentParser(description="A private cupsd with one receipt queue, until SIGTERM.")
    parser.add_argument("--dir", help="the daemon's folder (made afresh; a temporary one by default), removed at the end")
    parser.add_argument("--output", required=True, help="folder where every job lands as a PDF file")
    parser.add_argument("--paper-mm", type=int, default=80)
    parser.add_argument("--margins-mm", default="0,0", help="left,right")
    parser.add_argument("--dpi", type=int, default=203)
    args = parser.parse_args()
    margins = tuple(int(m) for m in args.margins_mm.split(","))
    cupsd = PrivateCupsd(args.dir, args.paper_mm, margins, args.dpi, args.output)
    try:
        reason = cupsd.start()
        if reason:
            print(json.dumps({"error": reason}), flush=True)
            return 1
        # Taken by sigwait below: a stop request, or the daemon's own end. Blocked only now, so
        # that the daemon does not inherit the blocked mask.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT, signal.SIGCHLD})
        print(json.dumps({"socket": cupsd.socket, "queue": QUEUE}), flush=True)
        while cupsd.proc.poll() is None:
            if signal.sigwait({signal.SIGTERM, signal.SIGINT, signal.SIGCHLD}) != signal.SIGCHLD:
                break
        return 0
    finally:
        cupsd.stop()


if __name__ == "__main__":
    raise SystemExit(main())
