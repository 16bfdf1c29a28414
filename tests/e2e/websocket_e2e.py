#!/usr/bin/python3
"""End-to-end checks of the WebSocket endpoint against the real SvcKelvraSiTef.

Each test class starts the service through harness.Service in a fresh program folder, with
KELVRA_TEST_ECHO=1 so that every message comes back as it was sent. The clients are Python's
websockets and ssl modules and openssl s_client.

    KELVRA_EXE=/path/to/SvcKelvraSiTef /usr/bin/python3 websocket_e2e.py -v
"""
import asyncio
import gzip
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import TIMEOUT, port_open, wait_until  # noqa: E402

EXE = os.environ.get("KELVRA_EXE", "")
ECHO = {"KELVRA_TEST_ECHO": "1"}


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the service asks for no client certificate either
    return ctx


def client_frame(opcode, payload, fin=True, mask=b"\x0a\x0b\x0c\x0d"):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + payload


class RawClient:
    """A TLS socket that speaks the WebSocket bytes by hand."""

    def __init__(self, port):
        raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock = client_context().wrap_socket(raw)

    def send(self, data):
        self.sock.sendall(data)

    def read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                break
            out += chunk
        return out

    def read_until(self, marker):
        out = b""
        while not out.endswith(marker):
            c = self.sock.recv(1)
            if not c:
                break
            out += c
        return out

    def handshake(self, key=b"dGhlIHNhbXBsZSBub25jZQ=="):
        self.send(b"GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Key: " + key + b"\r\n"
                  b"Sec-WebSocket-Version: 13\r\n\r\n")
        return self.read_until(b"\r\n\r\n")

    def closed_by_peer(self):
        try:
            return self.sock.recv(1) == b""
        except (ConnectionError, ssl.SSLError):
            return True

    def close(self):
        self.sock.close()


class ServiceFixture(unittest.TestCase):
    """Starts one service for the test class."""

    @classmethod
    def setUpClass(cls):
        if not EXE or not os.access(EXE, os.X_OK):
            raise unittest.SkipTest("KELVRA_EXE does not name the service executable")
        cls.service = harness.Service(EXE, env=ECHO, prefix="kelvra-e2e-ws-")
        cls.service.start()
        cls.port, cls.proc = cls.service.port, cls.service.proc

    @classmethod
    def tearDownClass(cls):
        harness.check_ended_cleanly(cls.service.stop())

    def log_text(self):
        return self.service.service_log()

    def uri(self):
        return "wss://localhost:%d/" % self.port

    def run_client(self, coroutine):
        return asyncio.run(asyncio.wait_for(coroutine, TIMEOUT))

    def connect(self):
        return websockets.connect(self.uri(), ssl=client_context(), max_size=None,
                                        compression=None, open_timeout=TIMEOUT)


class MessagesTest(ServiceFixture):
    def test_masked_text_message(self):
        async def go():
            async with self.connect() as ws:
                await ws.send('{"type":"request","route":"/version","texto":"ação"}')
                return await ws.recv()
        self.assertEqual(self.run_client(go()), '{"type":"request","route":"/version","texto":"ação"}')

    def test_fragmented_message(self):
        async def go():
            async with self.connect() as ws:
                await ws.send(['{"type":', '"request",', '"route":"/pinpad/status"}'])
                return await ws.recv()
        self.assertEqual(self.run_client(go()), '{"type":"request","route":"/pinpad/status"}')

    def test_gzip_binary_message(self):
        text = '{"type":"request","route":"/print","dados":"' + "x" * 5000 + '"}'

        async def go():
            async with self.connect() as ws:
                await ws.send(gzip.compress(text.encode("utf-8")))
                return await ws.recv()
        self.assertEqual(self.run_client(go()), text)

    def test_large_message(self):
        text = "".join(chr(ord("a") + i % 26) for i in range(5 * 1024 * 1024))

        async def go():
            async with self.connect() as ws:
                await ws.send(text)
                return await ws.recv()
        self.assertEqual(self.run_client(go()), text)

    def test_ping_is_answered(self):
        async def go():
            async with self.connect() as ws:
                waiter = await ws.ping(b"are you there")
                await asyncio.wait_for(waiter, 10)
                await ws.send("after the ping")
                return await ws.recv()
        self.assertEqual(self.run_client(go()), "after the ping")

    def test_messages_sent_together_are_all_answered(self):
        c = RawClient(self.port)
        try:
            c.handshake()
            c.send(client_frame(1, b"one") + client_frame(1, b"two") + client_frame(1, b"three"))
            replies = [c.read(2 + n)[2:] for n in (3, 3, 5)]
        finally:
            c.close()
        self.assertEqual(replies, [b"one", b"two", b"three"])


class WireBytesTest(ServiceFixture):
    def test_exact_101_response(self):
        c = RawClient(self.port)
        try:
            reply = c.handshake()
        finally:
            c.close()
        self.assertEqual(reply,
                         b"HTTP/1.1 101 Switching Protocols\r\n"
                         b"Upgrade: websocket\r\n"
                         b"Connection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                         b"Access-Control-Allow-Origin: *\r\n"
                         b"Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                         b"Access-Control-Allow-Headers: Content-Type\r\n"
                         b"Access-Control-Allow-Credentials: true\r\n"
                         b"\r\n")

    def test_reply_headers_by_length(self):
        cases = [(125, b"\x81\x7d"), (126, b"\x81\x7e\x00\x7e"),
                 (65536, b"\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00")]
        c = RawClient(self.port)
        try:
            c.handshake()
            for length, header in cases:
                with self.subTest(length=length):
                    payload = b"k" * length
                    c.send(client_frame(1, payload))
                    self.assertEqual(c.read(len(header)), header)
                    self.assertEqual(c.read(length), payload)
        finally:
            c.close()

    def test_close_frame_answered_and_logged(self):
        c = RawClient(self.port)
        try:
            c.handshake()
            c.send(client_frame(8, b"\x03\xe8"))
            self.assertEqual(c.read(2), b"\x88\x00")
            self.assertTrue(c.closed_by_peer())
        finally:
            c.close()
        self.assertTrue(wait_until(lambda: "] Disconectado\n" in self.log_text()))

    def test_message_over_64_mib_closed_with_1009(self):
        c = RawClient(self.port)
        try:
            c.handshake()
            # only the header: the declared length alone is refused
            c.send(b"\x82\xff" + struct.pack(">Q", 64 * 1024 * 1024 + 1) + b"\x01\x02\x03\x04")
            self.assertEqual(c.read(4), b"\x88\x02\x03\xf1")
            self.assertTrue(c.closed_by_peer())
        finally:
            c.close()
        self.assertTrue(wait_until(
            lambda: "Mensagem maior que o limite de 64 MiB recusada; conexão encerrada." in self.log_text()))


class TlsVersionsTest(ServiceFixture):
    def s_client(self, version):
        return subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port, version,
             "-cipher", "DEFAULT:@SECLEVEL=0"],
            input=b"", capture_output=True, timeout=TIMEOUT)

    def test_old_versions_refused_by_the_server(self):
        for version in ("-tls1", "-tls1_1"):
            with self.subTest(version=version):
                r = self.s_client(version)
                out = (r.stdout + r.stderr).decode(errors="replace")
                self.assertNotEqual(r.returncode, 0, out)
                # the alert comes from the server: the client was allowed to offer this version
                self.assertIn("alert protocol version", out)

    def test_tls_1_3_refused(self):
        # The listener speaks TLS 1.2 only: a client that offers nothing but 1.3 gets no session.
        r = self.s_client("-tls1_3")
        out = (r.stdout + r.stderr).decode(errors="replace")
        self.assertNotEqual(r.returncode, 0, out)
        self.assertIn("alert protocol version", out)

    def test_tls_1_2_accepted(self):
        r = self.s_client("-tls1_2")
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, out + r.stderr.decode(errors="replace"))
        self.assertIn("Protocol  : TLSv1.2", out)


class LifecycleTest(ServiceFixture):
    HOOK_LINE = "Teste: conexão encerrada."

    def hook_count(self):
        return self.log_text().count(self.HOOK_LINE)

    def test_1_disconnect_hook_runs_once_per_connection(self):
        before = self.hook_count()
        c = RawClient(self.port)
        c.handshake()
        c.send(client_frame(1, b"hello"))
        self.assertEqual(c.read(7), b"\x81\x05hello")
        c.close()  # no close frame: the socket just goes away
        self.assertTrue(wait_until(lambda: self.hook_count() == before + 1))

        async def go():
            async with self.connect() as ws:
                await ws.send("bye")
                await ws.recv()
        self.run_client(go())  # ends with a close frame
        self.assertTrue(wait_until(lambda: self.hook_count() == before + 2))
        time.sleep(1)
        self.assertEqual(self.hook_count(), before + 2)

    def test_2_pause_closes_connections_and_continue_listens_again(self):
        before = self.hook_count()
        c = RawClient(self.port)
        c.handshake()
        self.proc.send_signal(signal.SIGUSR1)
        self.assertTrue(c.closed_by_peer())
        c.close()
        self.assertTrue(wait_until(lambda: "O serviço foi pausado." in self.log_text()))
        self.assertFalse(port_open(self.port))
        self.assertEqual(self.hook_count(), before + 1)

        self.proc.send_signal(signal.SIGUSR2)
        self.assertTrue(wait_until(lambda: port_open(self.port)))
        # The port opens before the line is written.
        self.assertTrue(wait_until(lambda: "O serviço foi retomado." in self.log_text()), self.log_text())

        async def go():
            async with self.connect() as ws:
                await ws.send("de volta")
                return await ws.recv()
        self.assertEqual(self.run_client(go()), "de volta")


class ActivationFailureTest(unittest.TestCase):
    def test_missing_certificates_logged_and_service_keeps_running(self):
        if not EXE or not os.access(EXE, os.X_OK):
            self.skipTest("KELVRA_EXE does not name the service executable")
        service = harness.Service(EXE, env=ECHO, prefix="kelvra-e2e-ws-nocert-")
        service.start(certificate=False, wait=False)
        home, port, proc = service.home, service.port, service.proc
        try:
            def log():
                return service.service_log()
            line = "Falha ao ativar o servidor socket na porta %d: Certificado ausente ou inválido: " % port
            self.assertTrue(wait_until(lambda: line in log()), log())
            self.assertIn(os.path.join(home, "Certificado", "server_cert.pem"), log())
            self.assertIsNone(proc.poll())
            self.assertFalse(port_open(port))
        finally:
            self.assertEqual(service.stop(), 0)


if __name__ == "__main__":
    unittest.main()
