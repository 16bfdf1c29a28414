#!/usr/bin/python3
"""End-to-end checks of the real SvcKelvraSiTef against hostile clients: messages nested far too
deep, descriptor exhaustion, more connections than allowed, handshakes that never finish, an
endless opening request and many large unfinished messages at once.

    KELVRA_EXE=/path/to/SvcKelvraSiTef /usr/bin/python3 hostile_e2e.py -v
"""
import asyncio
import json
import os
import resource
import socket
import ssl
import sys
import threading
import time
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import OPENING, TIMEOUT, client_frame, proc_status, wait_until  # noqa: E402

EXE = os.environ.get("KELVRA_EXE", "")
ECHO = {"KELVRA_TEST_ECHO": "1"}
MIB = 1024 * 1024
CLOSE_1009 = b"\x88\x02\x03\xf1"


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def tls_connect(port):
    raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    return client_context().wrap_socket(raw)


def read_until(sock, marker):
    out = b""
    while not out.endswith(marker):
        c = sock.recv(1)
        if not c:
            break
        out += c
    return out


def closed_by_peer(sock):
    """Reads until the peer ends the connection; the bytes read before the end."""
    out = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return out
            out += chunk
    except (ConnectionError, ssl.SSLError):
        return out


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class HostileFixture(unittest.TestCase):
    ENV = ECHO
    INI = {}

    @classmethod
    def setUpClass(cls):
        if not EXE or not os.access(EXE, os.X_OK):
            raise unittest.SkipTest("KELVRA_EXE does not name the service executable")
        cls.service = harness.Service(EXE, env=cls.ENV, ini=cls.INI, prefix="kelvra-e2e-hostile-")
        cls.service.start()
        cls.port, cls.pid = cls.service.port, cls.service.proc.pid

    @classmethod
    def tearDownClass(cls):
        harness.check_ended_cleanly(cls.service.stop())

    def log_text(self):
        return self.service.service_log()

    def echo(self, text="still here"):
        """A real client's round trip on a new connection."""
        async def go():
            async with websockets.connect("wss://localhost:%d/" % self.port, ssl=client_context(),
                                          open_timeout=TIMEOUT, max_size=None) as ws:
                await ws.send(text)
                return await asyncio.wait_for(ws.recv(), TIMEOUT)
        return asyncio.run(go())

    def served(self):
        try:
            return self.echo() == "still here"
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
            return False


class DeepMessageTest(HostileFixture):
    ENV = {}

    def test_deep_message_on_each_route_gets_no_reply_and_the_next_is_answered(self):
        deep = "[" * 100000 + "]" * 100000
        messages = {
            "/version": '{"route":"/version","type":"version","category":%s}' % deep,
            "/print": '{"route":"/print","type":"print","data":%s}' % deep,
            "/transaction": '{"route":"/transaction","type":"confirmation","x":%s}' % deep,
            "/session/start": '{"route":"/session/start","type":"session","token":%s}' % deep,
        }
        version = json.dumps({"route": "/version", "type": "version", "category": "service_exe"})
        for route, message in messages.items():
            with self.subTest(route=route):
                async def go():
                    async with websockets.connect("wss://localhost:%d/" % self.port, ssl=client_context(),
                                                  open_timeout=TIMEOUT, max_size=None) as ws:
                        await ws.send(message)
                        await ws.send(version)
                        return await asyncio.wait_for(ws.recv(), TIMEOUT)
                reply = json.loads(asyncio.run(go()))
                self.assertEqual(reply["type"], "version")
                self.assertIsNone(self.service.proc.poll())


class DescriptorExhaustionTest(HostileFixture):
    # The connection cap and the handshake deadline would end the idle connections by
    # themselves; here only the release of ended connections may bring the service back.
    INI = {"sitef": {"max_connections": 1000, "handshake_timeout_s": 600}}
    FAILURE = "Falha ao aceitar conexão: Too many open files"
    RECOVERED = "Servidor socket: conexões aceitas novamente, após "

    def test_idle_connections_past_the_descriptor_limit_then_closed_leave_the_service_serving(self):
        self.assertTrue(self.served())
        baseline = open_descriptors(self.pid)
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (128, 128))
        idle = []
        try:
            for _ in range(150):
                idle.append(socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT))
            self.assertTrue(wait_until(lambda: self.FAILURE in self.log_text()), self.log_text())
            self.assertGreaterEqual(open_descriptors(self.pid), 120)
        finally:
            for s in idle:
                s.close()
        closed_at = time.monotonic()
        self.assertTrue(wait_until(self.served), self.log_text())
        print("\nnew client served %.3f s after the idle connections closed" % (time.monotonic() - closed_at))
        self.assertTrue(wait_until(lambda: open_descriptors(self.pid) <= baseline + 2))
        # the burst ends (and is logged) with the first client after a quiet spell
        self.assertTrue(wait_until(lambda: self.served() and self.RECOVERED in self.log_text()), self.log_text())
        self.assertEqual(self.log_text().count(self.FAILURE), 1, self.log_text())


class ConnectionCapTest(HostileFixture):
    INI = {"sitef": {"max_connections": 3, "handshake_timeout_s": 120}}

    def test_one_connection_over_the_cap_is_closed_and_a_client_is_served_once_one_leaves(self):
        held = []
        try:
            # Still in their opening: none of them may give way to a newcomer, as idle opened
            # connections without a session would.
            for _ in range(3):
                s = tls_connect(self.port)
                s.sendall(OPENING[:20])
                held.append(s)
            raw = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
            try:
                # closed before any TLS: the handshake fails or the socket just ends
                with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
                    client_context().wrap_socket(raw).sendall(OPENING)
            finally:
                raw.close()
            self.assertTrue(wait_until(
                lambda: "Limite de 3 conexões abertas atingido (sitef/max_connections)" in self.log_text()))
            held.pop().close()
            self.assertTrue(wait_until(self.served), self.log_text())
        finally:
            for s in held:
                s.close()


class HandshakeDeadlineTest(HostileFixture):
    INI = {"sitef": {"handshake_timeout_s": 2}}
    LINE = "Abertura da conexão não concluída em 2 s (sitef/handshake_timeout_s); conexão encerrada."

    def trickle(self, sock, data, stop):
        for i in range(len(data)):
            if stop.wait(0.5):
                return
            try:
                sock.sendall(data[i:i + 1])
            except OSError:
                return

    def closed_after_trickle(self, sock, data):
        stop = threading.Event()
        started = time.monotonic()
        sender = threading.Thread(target=self.trickle, args=(sock, data, stop))
        sender.start()
        try:
            closed_by_peer(sock)
            return time.monotonic() - started
        finally:
            stop.set()
            sender.join()
            sock.close()

    def test_opening_request_trickled_is_closed_at_the_deadline(self):
        before = self.log_text().count(self.LINE)
        s = tls_connect(self.port)
        s.settimeout(TIMEOUT)
        elapsed = self.closed_after_trickle(s, OPENING)
        self.assertGreaterEqual(elapsed, 1.5)
        print("\ntrickled opening request closed after %.3f s" % elapsed)
        self.assertTrue(wait_until(lambda: self.log_text().count(self.LINE) == before + 1))
        self.assertTrue(self.served())

    def test_silent_tcp_connection_is_closed_at_the_deadline(self):
        before = self.log_text().count(self.LINE)
        s = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        started = time.monotonic()
        closed_by_peer(s)
        elapsed = time.monotonic() - started
        s.close()
        self.assertGreaterEqual(elapsed, 1.5)
        self.assertTrue(wait_until(lambda: self.log_text().count(self.LINE) == before + 1))


class OpeningRequestTest(HostileFixture):
    def test_one_mib_request_line_is_refused_without_holding_it(self):
        self.assertTrue(self.served())
        before = proc_status(self.pid, "VmRSS")
        s = tls_connect(self.port)
        try:
            s.sendall(b"GET /" + b"a" * MIB)
        except OSError:
            pass  # the service closed the connection while the line was still arriving
        closed_by_peer(s)
        s.close()
        self.assertTrue(wait_until(
            lambda: "Pedido de abertura maior que 16 KiB recusado; conexão encerrada." in self.log_text()))
        growth = proc_status(self.pid, "VmRSS") - before
        print("\nresident memory grew by %d KiB" % (growth // 1024))
        self.assertLess(growth, MIB)
        self.assertTrue(self.served())


class UnfinishedMessagesTest(HostileFixture):
    # AddressSanitizer keeps freed memory aside (256 MiB by default) to catch late uses; that
    # memory is the checker's, not the service's, so it is not kept for this measurement.
    ENV = dict(ECHO, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"])))
    BUDGET = 256 * MIB
    REFUSAL = "Mensagens incompletas de todas as conexões passariam do limite de 256 MiB; conexão encerrada."

    @staticmethod
    def send_unfinished(port):
        """60 MiB of a message that never ends; True when all of it was taken, the socket."""
        s = tls_connect(port)
        s.settimeout(TIMEOUT * 6)
        s.sendall(OPENING)
        read_until(s, b"\r\n\r\n")
        try:
            s.sendall(client_frame(1, b"[" * MIB, fin=False))
            more = client_frame(0, b"1" * MIB, fin=False)
            for _ in range(59):
                s.sendall(more)
            return True, s
        except OSError:
            return False, s  # closed by the service, past the budget

    def test_eight_connections_of_60_mib_unfinished_fragments_stay_within_the_budget(self):
        self.assertTrue(self.served())
        baseline = proc_status(self.pid, "VmHWM")
        results = [None] * 8

        def run(i):
            results[i] = self.send_unfinished(self.port)
        threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        try:
            # 60 MiB four times fit, five times do not
            self.assertTrue(wait_until(lambda: self.log_text().count(self.REFUSAL) >= 4), self.log_text())
            peak = proc_status(self.pid, "VmHWM")
        finally:
            for _, s in results:
                s.close()
        print("\nVmHWM %d MiB -> %d MiB; %d of 8 connections closed past the budget"
              % (baseline // MIB, peak // MIB, self.log_text().count(self.REFUSAL)))
        self.assertLess(peak - baseline, self.BUDGET + 64 * MIB)
        self.assertTrue(self.served())


if __name__ == "__main__":
    unittest.main()
