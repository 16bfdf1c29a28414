#!/usr/bin/python3
"""What an administrator sees of the real SvcKelvraSiTef: start-up problems in the log, on standard
error and in the status systemd shows (a datagram socket stands in for systemd's NOTIFY_SOCKET),
log lines on the journal's stream, log file modes, the bind address and the allowed Origins.

    KELVRA_EXE=/path/to/SvcKelvraSiTef CLISITEF_SIM=/path/to/libclisitef.so /usr/bin/python3 operations_e2e.py -v
"""
import asyncio
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

import websockets
import websockets.exceptions

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import TIMEOUT, port_open, wait_until  # noqa: E402

EXE = os.environ.get("KELVRA_EXE", "")
SIM = os.environ.get("CLISITEF_SIM", "")
ECHO = {"KELVRA_TEST_ECHO": "1"}


class NotifySocket:
    """A unix datagram socket in the place of systemd's: collects every state the service sends."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="kn-")  # short: unix socket paths are limited
        self.path = os.path.join(self.folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.2)
        self.messages = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.messages.append(data.decode("utf-8", "replace"))

    def statuses(self):
        with self.lock:
            return [line[len("STATUS="):] for m in self.messages for line in m.split("\n")
                    if line.startswith("STATUS=")]

    def ready(self):
        with self.lock:
            return any("READY=1" in m.split("\n") for m in self.messages)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def log_texts(service):
    """The service log's lines without their time stamps."""
    return [re.sub(r"^\[[^\]]*\] ", "", line) for line in service.service_log().splitlines()]


class OperationsFixture(unittest.TestCase):
    def setUp(self):
        if not EXE or not os.access(EXE, os.X_OK):
            self.skipTest("KELVRA_EXE does not name the service executable")
        self.notify = NotifySocket()
        self.services = []

    def tearDown(self):
        for service in self.services:
            self.assertEqual(service.stop(), 0)
        self.notify.close()

    def service(self, ini=None, sim=True, env=None):
        env = dict(ECHO, NOTIFY_SOCKET=self.notify.path, **(env or {}))
        service = harness.Service(EXE, sim=SIM if sim else None, ini=ini, env=env, prefix="kelvra-e2e-ops-")
        self.services.append(service)
        return service


class StartupProblemsTest(OperationsFixture):
    """Each problem: one log line naming the file or port, the same line on standard error, the
    same text as the systemd status; the process keeps running."""

    def check_problem(self, service, line):
        self.assertTrue(wait_until(lambda: self.notify.ready()), self.notify.messages)
        self.assertIn(line, log_texts(service))
        self.assertIn(line, service.console().splitlines())
        self.assertTrue(any(line in s for s in self.notify.statuses()), self.notify.statuses())
        self.assertIsNone(service.proc.poll())

    def check_activation_failure(self, service, line):
        self.check_problem(service, line)
        texts = log_texts(service)
        start = texts.index("Iniciando servidor socket.")
        self.assertEqual(texts[start + 1], line)
        self.assertNotIn("Servidor socket escutando", service.service_log())

    def test_missing_certificate(self):
        service = self.service()
        service.start(certificate=False, wait=False)
        cert = os.path.join(service.home, "Certificado", "server_cert.pem")
        self.assertTrue(wait_until(lambda: self.notify.ready()))
        texts = log_texts(service)
        line = next((t for t in texts if t.startswith("Falha ao ativar")), "")
        self.assertTrue(line.startswith("Falha ao ativar o servidor socket na porta %d: Certificado ausente ou inválido: %s"
                                        % (service.port, cert)), texts)
        self.check_activation_failure(service, line)
        self.assertFalse(port_open(service.port))

    def test_unreadable_key(self):
        service = self.service()
        key = os.path.join(service.home, "Certificado", "server_key.pem")
        # make-cert writes the files; the key is then replaced by something that is no key
        subprocess.run([os.path.join(harness.ROOT, "scripts", "make-cert"), os.path.dirname(key)],
                       check=True, capture_output=True)
        with open(key, "w") as f:
            f.write("not a key\n")
        service.start(certificate=False, wait=False)
        self.assertTrue(wait_until(lambda: self.notify.ready()))
        line = next((t for t in log_texts(service) if t.startswith("Falha ao ativar")), "")
        self.assertTrue(line.startswith("Falha ao ativar o servidor socket na porta %d: Chave privada ausente ou inválida: %s"
                                        % (service.port, key)), line)
        self.check_activation_failure(service, line)
        self.assertFalse(port_open(service.port))

    def test_port_taken(self):
        service = self.service()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("0.0.0.0", service.port))
            taken.listen(1)
            service.start(wait=False)
            self.assertTrue(wait_until(lambda: self.notify.ready()))
            line = ("Falha ao ativar o servidor socket na porta %d: Não foi possível escutar na porta %d: "
                    "Address already in use" % (service.port, service.port))
            self.check_activation_failure(service, line)

    def test_missing_library_with_a_listener(self):
        service = self.service(sim=False)
        service.start()
        line = "Biblioteca CliSiTef não encontrada: %s" % os.path.join(service.home, "dll", "libclisitef.so")
        self.check_problem(service, line)
        self.assertTrue(port_open(service.port))

    def test_healthy_start_names_the_listener_and_reports_running(self):
        service = self.service()
        service.start()
        self.assertTrue(wait_until(lambda: self.notify.ready()))
        self.assertEqual(self.notify.statuses()[-1], "Em execução.")
        texts = log_texts(service)
        start = texts.index("Iniciando servidor socket.")
        self.assertEqual(texts[start + 1], "Servidor socket escutando em todos os endereços, porta %d." % service.port)
        self.assertNotIn("Iniciando servidor socket.", service.console(), "no journal: the log stays off stderr")


class LogFilesTest(OperationsFixture):
    def test_journal_stream_gets_every_line_and_files_are_0640(self):
        service = self.service()
        # The service's standard error is service.out; JOURNAL_STREAM names its device and inode.
        out = os.path.join(service.home, "service.out")
        open(out, "w").close()
        st = os.stat(out)
        service.env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
        old = os.umask(0o022)
        try:
            service.start()
        finally:
            os.umask(old)
        self.assertTrue(wait_until(lambda: "O serviço foi inciado." in service.console()))
        console = service.console().splitlines()
        for text in ("Iniciando servidor socket.",
                     "Servidor socket escutando em todos os endereços, porta %d." % service.port,
                     "O serviço foi inciado."):
            self.assertIn(text, console)
            self.assertIn(text, log_texts(service))
        logs = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(service.home, "Log")) for f in files]
        self.assertTrue(logs)
        for path in logs:
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640, path)


class ListenerSettingsTest(OperationsFixture):
    def run_client(self, coroutine):
        return asyncio.run(asyncio.wait_for(coroutine, TIMEOUT))

    def handshake(self, service, origin):
        """The status of the opening handshake: 101 when it became a WebSocket, else the refusal."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(os.path.join(service.home, "Certificado", "ca_cert.pem"))

        async def go():
            try:
                async with websockets.connect(service.url(), ssl=ctx, origin=origin, open_timeout=TIMEOUT) as ws:
                    await ws.send("ola")
                    self.assertEqual(await ws.recv(), "ola")
                    return 101
            except websockets.exceptions.InvalidStatusCode as e:
                return e.status_code
        return self.run_client(go())

    def test_bind_address_refuses_other_local_addresses(self):
        service = self.service(ini={"sitef": {"bind_address": "127.0.0.1"}})
        service.start()
        self.assertIn("Servidor socket escutando em 127.0.0.1, porta %d." % service.port, log_texts(service))
        self.assertTrue(port_open(service.port, "127.0.0.1"))
        self.assertFalse(port_open(service.port, "127.0.0.2"))

    def test_allowed_origins(self):
        service = self.service(ini={"security": {"allowed_origins": "https://pdv.loja, http://localhost:8080"}})
        service.start()
        self.assertEqual(self.handshake(service, "https://pdv.loja"), 101)
        self.assertEqual(self.handshake(service, "http://localhost:8080"), 101)
        self.assertEqual(self.handshake(service, "https://outro.site"), 403)
        self.assertIn("Conexão recusada: origem não permitida: https://outro.site", log_texts(service))

    def test_without_allowed_origins_every_origin_is_accepted(self):
        service = self.service()
        service.start()
        for origin in ("https://outro.site", "null", None):
            self.assertEqual(self.handshake(service, origin), 101, origin)


if __name__ == "__main__":
    unittest.main()
