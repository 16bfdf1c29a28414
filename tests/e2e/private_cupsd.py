"""A cupsd of our own in a temporary folder, listening on a socket there, with one queue "Recibo"
that writes what it prints to a file: a roll of 58 mm paper cut to any length, a printable area
that leaves 4 mm on the left and 3 mm on the right (MARGINS_MM), 300 dpi, pdftopdf as its filter.
Submitted documents are kept in the spool folder, so a test can read back exactly what each job received.
Programs reach it through CUPS_SERVER=<cupsd.socket>.

    cupsd = PrivateCupsd()
    reason = cupsd.start()          # "" when it runs, else why it could not start
    ... env["CUPS_SERVER"] = cupsd.socket ...
    jobs = cupsd.wait_for_completed_jobs(2)
    cupsd.stop()
"""
import glob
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

_PPD = """*PPD-Adobe: "4.3"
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
"""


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
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kelvra-cupsd-")
        self.socket = os.path.join(self.dir, "cups.sock")
        self.output = os.path.join(self.dir, "out.pdf")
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
        for sub in ("spool", "cache", "state", "log", "ppd", "ssl"):
            os.makedirs(d + sub, exist_ok=True)
        with open(d + "cupsd.conf", "w") as f:
            f.write("Listen %s\nLogLevel debug\nWebInterface No\nBrowsing No\nDefaultAuthType None\n"
                    "PreserveJobFiles Yes\nPreserveJobHistory Yes\n"
                    "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                    # Without a policy of its own cupsd lets only root and its system group add a
                    # queue: an ordinary user running the tests would see every print test skipped.
                    "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n"
                    % self.socket)
        with open(d + "cups-files.conf", "w") as f:
            f.write("FileDevice Yes\nServerRoot {d}\nRequestRoot {d}spool\nCacheDir {d}cache\nStateDir {d}state\n"
                    "TempDir {d}spool\nErrorLog {d}log/error_log\nAccessLog {d}log/access_log\n"
                    "PageLog {d}log/page_log\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n"
                    "User lp\nGroup lp\n".format(d=d))
        with open(d + "recibo.ppd", "w") as f:
            f.write(_PPD)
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
            r = subprocess.run(["/usr/sbin/lpadmin", "-p", QUEUE, "-E", "-v", "file:" + self.output,
                                "-P", d + "recibo.ppd"], env=self._env(), capture_output=True, timeout=30)
        except subprocess.TimeoutExpired:
            return "lpadmin did not finish"
        if r.returncode != 0:
            return "lpadmin failed: %s" % r.stderr.decode(errors="replace")
        return ""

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
