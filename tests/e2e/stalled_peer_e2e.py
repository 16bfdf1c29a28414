#!/usr/bin/python3
"""End-to-end checks that one hostile or broken peer can neither stall nor crash the service for
the other front ends: a small gzip message that inflates into millions of JSON values, a front
end that stalls in the middle of a frame or stops reading during a payment, idle connections
filling the connection cap, and a sales back end that answers the callback with a redirect.

    KELVRA_EXE=/path/to/SvcKelvraSiTef CLISITEF_SIM=/path/to/libclisitef.so \\
        /usr/bin/python3 stalled_peer_e2e.py -v

Memory is measured as the growth of the service's VmHWM; on a sanitized build the address-space
test is skipped (the sanitizer reserves terabytes of address space for itself).
"""
import asyncio
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import unittest
import zlib

import jwt
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import OPENING, TIMEOUT, client_frame, proc_status, wait_until  # noqa: E402

EXE = os.environ.get("KELVRA_EXE", "")
SIM = os.environ.get("CLISITEF_SIM", "")
SECRET = "e2e-stalled-peer-secret-0123456789abcdefgh"
MIB = 1024 * 1024
ANSWER_S = 3  # sitef/answer_timeout_s of the dialogue tests
# AddressSanitizer keeps freed memory aside; that memory is the checker's, not the service's.
NO_QUARANTINE = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                         "quarantine_size_mb=0"]))}
VERSION = json.dumps({"route": "/version", "type": "version", "category": "service_exe"})


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


def gzip_of_empty_arrays():
    """About 62 KiB of gzip that inflates to 63 MiB of "[[],[],...]": 22 million JSON values."""
    body = b"[" + b"[]," * (22 * 1000 * 1000) + b"[]]"
    c = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return c.compress(body) + c.flush(), len(body)


class RawClient:
    """A front end on a plain TLS socket, so that it can stop in the middle of a frame or stop
    reading, which no WebSocket library does on purpose."""

    def __init__(self, port):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))
        self.sock.sendall(OPENING)
        reply = b""
        while not reply.endswith(b"\r\n\r\n"):
            c = self.sock.recv(1)
            if not c:
                raise ConnectionError("closed during the opening handshake")
            reply += c
        if b" 101 " not in reply.split(b"\r\n")[0]:
            raise ConnectionError(reply.decode(errors="replace"))
        self.buffer = b""

    def send_json(self, obj):
        self.sock.sendall(client_frame(1, json.dumps(obj).encode()))

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed by the service")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def recv_json(self):
        b0, b1 = self._read(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        payload = self._read(n)
        if b0 & 0x0F == 8:
            raise ConnectionError("close frame")
        return json.loads(payload)

    def recv_until(self, kind):
        while True:
            msg = self.recv_json()
            if msg.get("type") == kind:
                return msg

    def closed_by_service(self):
        """Reads until the service ends the connection: True then, False when it stays open for
        the socket's timeout."""
        try:
            while self.sock.recv(65536):
                pass
        except (socket.timeout, TimeoutError):
            return False
        except (ConnectionError, ssl.SSLError, OSError):
            pass
        return True

    def close(self):
        self.sock.close()


class GzipExpansionTest(unittest.TestCase):
    """No session is needed: the message goes to the router's parse."""

    @classmethod
    def setUpClass(cls):
        if not EXE or not os.access(EXE, os.X_OK):
            raise unittest.SkipTest("KELVRA_EXE does not name the service executable")
        cls.frame_payload, cls.inflated = gzip_of_empty_arrays()
        cls.service = harness.Service(EXE, env=NO_QUARANTINE, prefix="kelvra-e2e-stalled-gzip-")
        cls.service.start()
        cls.pid = cls.service.proc.pid

    @classmethod
    def tearDownClass(cls):
        harness.check_ended_cleanly(cls.service.stop())

    def send_bomb_then_version(self):
        """The gzip message, then "/version" on the same connection: its answer shows that the
        message was taken as unparsable (no reply, the connection stays)."""
        c = RawClient(self.service.port)
        try:
            c.sock.sendall(client_frame(2, self.frame_payload))
            c.sock.sendall(client_frame(1, VERSION.encode()))
            c.sock.settimeout(120)
            return c.recv_json()
        finally:
            c.close()

    def test_62_kib_of_gzip_inflating_to_22_million_values_stays_small(self):
        self.assertLess(len(self.frame_payload), 64 * 1024)
        self.assertTrue(harness.wait_until(lambda: self.version_ok()))
        before = proc_status(self.pid, "VmHWM")
        try:
            reply = self.send_bomb_then_version()
        except OSError as e:
            reply = e
        growth = proc_status(self.pid, "VmHWM") - before
        print("\n%d KiB of gzip inflating to %d MiB: VmHWM grew by %d MiB"
              % (len(self.frame_payload) // 1024, self.inflated // MIB, growth // MIB))
        self.assertLess(growth, 128 * MIB)
        self.assertIsInstance(reply, dict, reply)
        self.assertEqual(reply["type"], "version", reply)

    def test_three_at_once_under_a_3_gib_address_space_limit_leave_the_service_alive(self):
        if sanitized(self.pid):
            self.skipTest("a sanitized build reserves more address space than the limit")
        subprocess.run(["prlimit", "--pid", str(self.pid), "--as=%d" % (3 * 1024 * MIB)], check=True)
        replies = [None] * 3

        def run(i):
            try:
                replies[i] = self.send_bomb_then_version()
            except (OSError, ValueError) as e:
                replies[i] = e
        threads = [threading.Thread(target=run, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertIsNone(self.service.proc.poll(), "the service ended")
        print("\nreplies: %s" % [r["type"] if isinstance(r, dict) else repr(r) for r in replies])
        # Each was answered, or (past the shared budget) closed with 1009; the service serves on.
        self.assertTrue(any(isinstance(r, dict) and r["type"] == "version" for r in replies), replies)
        self.assertTrue(self.version_ok())

    def version_ok(self):
        c = RawClient(self.service.port)
        try:
            c.send_json(json.loads(VERSION))
            return c.recv_json()["type"] == "version"
        finally:
            c.close()


class IdleConnectionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not EXE or not os.access(EXE, os.X_OK):
            raise unittest.SkipTest("KELVRA_EXE does not name the service executable")
        cls.service = harness.Service(EXE, env={"KELVRA_TEST_ECHO": "1"}, prefix="kelvra-e2e-stalled-idle-")
        cls.service.start()

    @classmethod
    def tearDownClass(cls):
        harness.check_ended_cleanly(cls.service.stop())

    def test_64_idle_connections_then_a_real_client_is_served_within_a_second(self):
        idle = []
        try:
            for _ in range(64):  # the default sitef/max_connections
                idle.append(RawClient(self.service.port))

            async def go():
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                async with websockets.connect(self.service.url(), ssl=ctx, open_timeout=TIMEOUT) as ws:
                    await ws.send("ola")
                    return await asyncio.wait_for(ws.recv(), TIMEOUT)
            started = time.monotonic()
            self.assertEqual(asyncio.run(go()), "ola")
            elapsed = time.monotonic() - started
            print("\nserved after %.3f s with 64 idle connections open" % elapsed)
            self.assertLess(elapsed, 1.0)
            # the one silent longest gave way
            self.assertTrue(idle[0].closed_by_service())
            self.assertIn("a conexão sem sessão inativa há mais tempo foi encerrada para atender uma nova.",
                          self.service.service_log())
        finally:
            for c in idle:
                c.close()


class IdleTimeoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not EXE or not os.access(EXE, os.X_OK):
            raise unittest.SkipTest("KELVRA_EXE does not name the service executable")
        cls.service = harness.Service(EXE, env={"KELVRA_TEST_ECHO": "1"}, ini={"sitef": {"idle_timeout_s": 2}},
                                      prefix="kelvra-e2e-stalled-idle-timeout-")
        cls.service.start()

    @classmethod
    def tearDownClass(cls):
        harness.check_ended_cleanly(cls.service.stop())

    def test_silent_connection_without_a_session_is_closed_after_sitef_idle_timeout_s(self):
        c = RawClient(self.service.port)
        try:
            started = time.monotonic()
            self.assertTrue(c.closed_by_service())
            elapsed = time.monotonic() - started
            print("\nclosed after %.1f s of silence" % elapsed)
            # its own limit closed it, not the opening's (10 s), whose wait it must not sit out
            self.assertLess(elapsed, 8)
        finally:
            c.close()
        self.assertTrue(wait_until(lambda: "Conexão sem sessão inativa por 2 s (sitef/idle_timeout_s); conexão encerrada."
                                   in self.service.service_log()))


class PeerDuringPaymentTest(unittest.TestCase):
    """Two front ends of one store; the first misbehaves in the middle of its payment."""

    @classmethod
    def setUpClass(cls):
        harness.skip_unless_built(EXE, SIM)
        cls.service = harness.Service(EXE, sim=SIM, prefix="kelvra-e2e-stalled-payment-")
        cls.backend = harness.Backend(SECRET, cls.service.home)
        harness.start_with_backend(cls.service, cls.backend, SECRET, 3)
        cls.service.sections["sitef"]["answer_timeout_s"] = ANSWER_S
        path = os.path.join(cls.service.home, "SvcKelvraSiTef.ini")
        harness.write_ini(path + ".tmp", cls.service.sections)
        os.replace(path + ".tmp", path)

    @classmethod
    def tearDownClass(cls):
        harness.stop_with_backend(cls.service, cls.backend)

    def setUp(self):
        self.backend.control(status=None, redirect=False)
        self.journal_start = len(self.service.journal())

    def token(self):
        claims = {"secctional_code": "15", "ip_address": "127.0.0.1", "store_code": "00000001",
                  "additional_parameters": "", "operator": "operador", "sale_id": 42, "company_id": 7,
                  "callback_url": self.backend.url.rstrip("/")}
        return jwt.encode(claims, SECRET, algorithm="HS256")

    def raw_session(self):
        """A new front end with a session; (None, error text) while another request holds the
        TEF component."""
        c = RawClient(self.service.port)
        c.send_json({"route": "/session/start", "type": "session", "token": self.token()})
        while True:
            msg = c.recv_json()
            if msg["type"] == "session":
                return c, msg["session_uuid"]
            if msg["type"] == "error":
                c.close()
                return None, msg["message"]

    @staticmethod
    def payment(uuid):
        return {"route": "/transaction", "type": "transaction", "session_uuid": uuid, "operation": 3,
                "payer_name": "Fulano", "transaction_value": 10}

    def new_journal(self):
        return self.service.journal()[self.journal_start:]

    def continua_minus_one(self):
        return any(j.get("call") == "ContinuaFuncaoSiTefInterativo" and j.get("Continua") == -1
                   for j in self.new_journal())

    def other_front_end_pays(self):
        """A second front end opens a session and its payment starts: its first prompt arrives.
        The first one's transaction still ends (its last notice has a prompt's time to be seen),
        so a session start may find the component busy until then."""
        opened = []

        def start():
            c, uuid = self.raw_session()
            if c is not None:
                opened.append((c, uuid))
            return c is not None
        self.assertTrue(wait_until(start, timeout=4 * ANSWER_S + TIMEOUT), self.service.service_log())
        c, uuid = opened[0]
        try:
            c.send_json(self.payment(uuid))
            menu = c.recv_until("menu")
            self.assertIn("2:Cartao de Debito", menu["options"])
            # and it can be ended as usual
            c.send_json({"route": "/transaction", "type": "menu", "response": "", "back_menu": False})
            c.recv_until("question")
            c.send_json({"route": "/transaction", "type": "question", "response": "Sim"})
            self.assertIn(c.recv_until("result")["status"], ("canceled", "unauthorized"))
        finally:
            c.close()

    def stalled_at_menu(self, misbehave):
        self.service.scenario("debit-menu.json")
        a, uuid = self.raw_session()
        self.assertIsNotNone(a, uuid)
        try:
            a.send_json(self.payment(uuid))
            a.recv_until("menu")
            misbehave(a)
            # the stalled front end's function is ended with Continua -1 once its deadline passes
            self.assertTrue(wait_until(self.continua_minus_one, timeout=4 * ANSWER_S + TIMEOUT),
                            self.service.service_log())
            self.other_front_end_pays()
        finally:
            a.close()

    def test_front_end_stalled_in_a_frame_header_at_a_menu_leaves_the_service_to_the_others(self):
        self.stalled_at_menu(lambda a: a.sock.sendall(b"\x81"))
        self.assertIn("Mensagem incompleta: o cliente não a completou no prazo; conexão encerrada.",
                      self.service.service_log())

    def test_front_end_that_stops_reading_during_a_16_mib_echo_leaves_the_service_to_the_others(self):
        def answer_and_stop_reading(a):
            answer = {"route": "/transaction", "type": "menu", "response": "x" * (16 * MIB), "back_menu": False}
            a.sock.sendall(client_frame(1, json.dumps(answer).encode()))
        self.stalled_at_menu(answer_and_stop_reading)

    def test_callback_answered_with_a_redirect_undoes_the_payment(self):
        self.service.scenario("credit-approved.json")
        self.backend.control(redirect=True)
        c, uuid = self.raw_session()
        self.assertIsNotNone(c, uuid)
        try:
            c.send_json({"route": "/transaction", "type": "transaction", "session_uuid": uuid, "operation": 3,
                         "payer_name": "Fulano", "transaction_value": 10})
            while True:
                msg = c.recv_json()
                if msg["type"] in ("confirmation", "question"):
                    c.send_json({"route": "/transaction", "type": "confirmation"})
                if msg["type"] == "result":
                    break
        finally:
            c.close()
        self.assertEqual(msg["status"], "canceled", msg)
        finals = [j for j in self.new_journal() if j.get("call") == "FinalizaFuncaoSiTefInterativo"]
        self.assertEqual([j["Confirma"] for j in finals], [0], finals)
        self.assertEqual(self.backend.redirected(), [])
        log = self.service.service_log()
        self.assertIn("Erro ao registrar transação na API: 302 - Found (Location: " + self.backend.url.rstrip("/")
                      + "/v1/sales/tef/redirected/", log)
        token = [r for r in self.backend.received() if r.get("answer_status") == 302][-1]["token"]
        self.assertNotIn(token, log)


if __name__ == "__main__":
    unittest.main()
