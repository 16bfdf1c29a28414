"""Shared pieces of the end-to-end tests: the real SvcKelvraSiTef started in a temporary program
folder (TLS files from scripts/make-cert, an INI file, the CliSiTef simulator in dll/), the mock
sales back end, and small helpers. Every process started here is stopped by its owner's stop(),
which the tests call from their tear-down.

    service = Service(EXE, sim=SIM, ini={"sitef": {"pdv_number": 7}, "security": {...}})
    service.start()
    ...
    service.stop()
"""
import glob
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
SCENARIOS = os.path.join(ROOT, "sim", "clisitef", "scenarios")
PYTHON = "/usr/bin/python3"
TIMEOUT = 20

# Variables of the caller's environment that would change how the service or the simulator work.
_PRIVATE_ENV = ("KELVRA_TEST_ECHO", "CLISITEF_SIM_SCENARIO", "CLISITEF_SIM_JOURNAL")


# The opening request of a raw client, for tests that must stop where no WebSocket library would.
OPENING = (b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def client_frame(opcode, payload, fin=True, mask=b"\x00\x00\x00\x00"):
    """A masked client frame (the key 0 keeps the payload as it is)."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    if mask != b"\x00\x00\x00\x00":
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + payload


def proc_status(pid, field):
    """A size field of /proc/<pid>/status (VmHWM, VmRSS ...) in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def wait_until(condition, timeout=TIMEOUT, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def stop_process(proc, timeout=TIMEOUT):
    """SIGTERM, then SIGKILL when it does not end in time. Returns the exit code."""
    if proc is None:
        return None
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def write_ini(path, sections):
    with open(path, "w") as f:
        for name, values in sections.items():
            f.write("[%s]\n" % name)
            for key, value in values.items():
                f.write("%s=%s\n" % (key, value))
            f.write("\n")


class Service:
    """The service in its own program folder. `ini` maps sections to {key: value}; the port is
    added to [sitef] as server_port. `env` holds variables set for the service on top of the
    cleaned environment (KELVRA_TEST_ECHO=1 for the echo server, say). With `library_version`
    the library in dll/ is libclisitef.so.<version>, reached through a libclisitef.so link: the
    simulator when `sim` is given, otherwise a stand-in file of which only the name is read."""

    def __init__(self, exe, sim=None, ini=None, prefix="kelvra-e2e-", env=None, library_version=None):
        self.exe = exe
        self.sim = sim
        self.env = dict(env or {})
        self.library_version = library_version
        self.sections = {k: dict(v) for k, v in (ini or {}).items()}
        self.home = tempfile.mkdtemp(prefix=prefix)
        self.port = free_port()
        self.proc = None
        self.output = None
        self.ini_path = os.path.join(self.home, "SvcKelvraSiTef.ini")
        self.dll = os.path.join(self.home, "dll")
        self.journal_path = os.path.join(self.dll, "clisitef-sim.journal")

    # -- life ------------------------------------------------------------------------------------

    def start(self, certificate=True, wait=True):
        """Writes the program folder and starts the service. Without `certificate` the Certificado
        folder is left out; without `wait` nobody waits for the port, which then may never open."""
        if certificate:
            subprocess.run([os.path.join(ROOT, "scripts", "make-cert"), os.path.join(self.home, "Certificado")],
                           check=True, capture_output=True)
        self.sections.setdefault("sitef", {})["server_port"] = self.port
        write_ini(self.ini_path, self.sections)
        self._install_library()
        env = {k: v for k, v in os.environ.items() if k not in _PRIVATE_ENV}
        env.update(self.env)
        self.output = open(os.path.join(self.home, "service.out"), "w")
        self.proc = subprocess.Popen([self.exe, "--home", self.home + "/"], env=env,
                                     stdout=self.output, stderr=subprocess.STDOUT)
        if not wait:
            return
        if not wait_until(lambda: port_open(self.port) or self.proc.poll() is not None) or \
                self.proc.poll() is not None:
            self.stop()
            raise RuntimeError("the service did not listen on port %d" % self.port)

    def _install_library(self):
        if not self.sim and not self.library_version:
            return
        os.makedirs(self.dll, exist_ok=True)
        link = os.path.join(self.dll, "libclisitef.so")
        if not self.library_version:
            shutil.copy(self.sim, link)
            return
        name = "libclisitef.so." + self.library_version
        if self.sim:
            shutil.copy(self.sim, os.path.join(self.dll, name))
        else:
            with open(os.path.join(self.dll, name), "w") as f:
                f.write("not a real library; only its name is read")
        os.symlink(name, link)

    def stop(self, keep_home=False):
        """Stops the service; prints its output when it did not end cleanly. Returns the exit code."""
        code = stop_process(self.proc)
        if self.output:
            self.output.close()
            self.output = None
        console = self.console()
        # A sanitizer report fails the run even when the process still ended with 0.
        if "runtime error:" in console or "Sanitizer" in console:
            code = code or 1
        if code not in (0, None):
            print(console)
        if not keep_home:
            shutil.rmtree(self.home, ignore_errors=True)
        return code

    # -- files -----------------------------------------------------------------------------------

    def console(self):
        try:
            with open(os.path.join(self.home, "service.out"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def scenario(self, content):
        """Replaces the simulator's scenario atomically (a dict, or a file name under scenarios/)."""
        if isinstance(content, str):
            with open(os.path.join(SCENARIOS, content)) as f:
                content = json.load(f)
        tmp = os.path.join(self.dll, "clisitef-sim.json.tmp")
        with open(tmp, "w") as f:
            json.dump(content, f)
        os.replace(tmp, os.path.join(self.dll, "clisitef-sim.json"))

    def journal(self):
        if not os.path.exists(self.journal_path):
            return []
        with open(self.journal_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def service_log(self):
        text = ""
        for path in sorted(glob.glob(os.path.join(self.home, "Log", "*", "KelvraSiTefService *.log"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def tef_log(self):
        text = ""
        for path in sorted(glob.glob(os.path.join(self.home, "Log", "*", "TEF-*.log"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def client_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(os.path.join(self.home, "Certificado", "ca_cert.pem"))
        return ctx

    def url(self):
        return "wss://localhost:%d/" % self.port


class Backend:
    """tools/mock_backend.py over HTTPS with a test CA made by tools/make_test_ca.py."""

    def __init__(self, secret, folder):
        self.secret = secret
        self.folder = folder
        self.proc = None
        self.port = None
        self.url = None
        self.ca = None

    def start(self, extra_args=()):
        sys.path.insert(0, TOOLS)
        import make_test_ca  # noqa: E402 - the tools folder is not a package
        files = make_test_ca.make(os.path.join(self.folder, "backend-ca"))
        self.ca = files["ca"]
        with open(os.path.join(self.folder, "backend.err"), "w") as err:
            self.proc = subprocess.Popen(
                [PYTHON, os.path.join(TOOLS, "mock_backend.py"), "--cert", files["cert"], "--key", files["key"],
                 "--secret", self.secret, *extra_args],
                stdout=subprocess.PIPE, stderr=err, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.stop()
            raise RuntimeError("the mock back end did not start")
        info = json.loads(line)
        self.port, self.url = info["port"], info["url"]

    def stop(self):
        stop_process(self.proc)
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()

    def _request(self, method, path, body=None):
        import http.client
        ctx = ssl.create_default_context(cafile=self.ca)
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=TIMEOUT)
        try:
            data = json.dumps(body).encode() if body is not None else None
            conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
            return json.loads(conn.getresponse().read() or b"null")
        finally:
            conn.close()

    def received(self):
        return self._request("GET", "/received")

    def redirected(self):
        """The GETs that followed a redirect the back end answered (paths)."""
        return self._request("GET", "/redirected")

    def notices(self):
        return self._request("GET", "/notices")

    def payments(self):
        return self._request("GET", "/payments")

    def clear(self):
        self._request("DELETE", "/received")

    def control(self, **settings):
        return self._request("POST", "/control", settings)


def skip_unless_built(exe, sim):
    """Skips a test class whose service executable or simulator library was not built."""
    import unittest
    if not exe or not os.access(exe, os.X_OK):
        raise unittest.SkipTest("KELVRA_EXE does not name the service executable")
    if not sim or not os.path.isfile(sim):
        raise unittest.SkipTest("CLISITEF_SIM does not name the simulator library")


def start_with_backend(service, backend, secret, pdv_number, backend_args=()):
    """Starts the mock sales back end, then the service with its token secret and the back end's
    CA trusted for the callback, on top of the settings the service was made with. Whatever
    started is stopped again when the other fails."""
    try:
        backend.start(backend_args)
        service.sections.setdefault("sitef", {}).update(pdv_number=pdv_number, callback_ca_file=backend.ca)
        service.sections.setdefault("security", {})["jwt_secret"] = secret
        service.start()
    except BaseException:
        backend.stop()
        service.stop()
        raise


def check_ended_cleanly(code):
    """A service stop that hung, crashed or tripped a sanitizer fails the class."""
    if code not in (0, None):
        raise AssertionError("the service ended with %s" % code)


def stop_with_backend(service, backend):
    """Stops both; a service that did not end cleanly fails the class."""
    backend.stop()
    check_ended_cleanly(service.stop())
