#!/usr/bin/python3
"""End-to-end checks of the request router against the real SvcKelvraSiTef over TLS.

The service runs in a fresh program folder with a certificate from scripts/make-cert, which the
client verifies. The client is Python's websockets.

    KELVRA_EXE=/path/to/SvcKelvraSiTef /usr/bin/python3 router_e2e.py -v
"""
import asyncio
import configparser
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import websockets

EXE = os.environ.get("KELVRA_EXE", "")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TIMEOUT = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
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


class RouterE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not EXE or not os.access(EXE, os.X_OK):
            raise unittest.SkipTest("KELVRA_EXE does not name the service executable")
        cls.home = tempfile.mkdtemp(prefix="kelvra-e2e-router-")
        certs = os.path.join(cls.home, "Certificado")
        subprocess.run([os.path.join(ROOT, "scripts", "make-cert"), certs], check=True, capture_output=True)
        cls.port = free_port()
        cls.ini = os.path.join(cls.home, "SvcKelvraSiTef.ini")
        with open(cls.ini, "w") as f:
            f.write("[sitef]\nserver_port=%d\npdv_number=7\n" % cls.port)
        dll = os.path.join(cls.home, "dll")
        os.makedirs(dll)
        with open(os.path.join(dll, "libclisitef.so.1.0.0.29"), "w") as f:
            f.write("not a real library; only its name is read")
        os.symlink("libclisitef.so.1.0.0.29", os.path.join(dll, "libclisitef.so"))
        cls.service_version = subprocess.run([EXE, "--version"], check=True, capture_output=True,
                                             text=True).stdout.strip()
        env = dict(os.environ)
        env.pop("KELVRA_TEST_ECHO", None)
        cls.output = open(os.path.join(cls.home, "service.out"), "w")
        cls.proc = subprocess.Popen([EXE, "--home", cls.home + "/"], env=env,
                                    stdout=cls.output, stderr=subprocess.STDOUT)
        if not wait_until(lambda: port_open(cls.port) or cls.proc.poll() is not None) or \
                cls.proc.poll() is not None:
            cls.tearDownClass()
            raise RuntimeError("the service did not listen on port %d" % cls.port)

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.send_signal(signal.SIGTERM)
            try:
                cls.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
        cls.output.close()
        if cls.proc.returncode not in (0, None):
            print(open(os.path.join(cls.home, "service.out")).read())
        shutil.rmtree(cls.home, ignore_errors=True)

    def context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(os.path.join(self.home, "Certificado", "ca_cert.pem"))
        return ctx

    def exchange(self, *messages):
        """Sends each message on one connection and returns the raw reply texts."""
        async def go():
            async with websockets.connect("wss://localhost:%d/" % self.port, ssl=self.context(),
                                          open_timeout=TIMEOUT) as ws:
                replies = []
                for m in messages:
                    await ws.send(m)
                    replies.append(await asyncio.wait_for(ws.recv(), TIMEOUT))
                return replies
        return asyncio.run(go())

    def ini_section(self):
        cp = configparser.ConfigParser(interpolation=None)
        cp.read(self.ini)
        return cp["sitef"]

    def test_version_answered_without_a_session(self):
        raw, = self.exchange('{"route": "/version", "type": "version", "category": "service_exe"}')
        self.assertTrue(raw.isascii())
        self.assertEqual([list(p) for p in json.loads(raw, object_pairs_hook=list)],
                         [["type", "version"], ["category", "service_exe"],
                          ["version", self.service_version], ["updating", False], ["pdv_number", "07"]])

    def test_library_version_from_the_dll_folder(self):
        raw, = self.exchange('{"route": "/version", "type": "version", "category": "clisitef_dll"}')
        self.assertEqual(json.loads(raw)["version"], "1.0.0.29")

    def test_update_offer_written_only_when_https(self):
        refused, = self.exchange(json.dumps({"route": "/version", "type": "version", "category": "clisitef_dll",
                                             "version": "1.0.0.30", "download_url": "http://x.example/a"}))
        self.assertEqual(json.loads(refused)["type"], "error")
        self.assertTrue(json.loads(refused)["message"].startswith("Erro ao verificar versão: "))
        self.assertNotIn("need_update", self.ini_section())

        accepted, = self.exchange(json.dumps({"route": "/version", "type": "version", "category": "clisitef_dll",
                                              "version": "1.0.0.30", "download_url": "https://x.example/a"}))
        self.assertTrue(json.loads(accepted)["updating"])
        section = self.ini_section()
        self.assertEqual((section["need_update"], section["download_url"], section["version"]),
                         ("1", "https://x.example/a", "1.0.0.30"))
        self.assertEqual(section["server_port"], str(self.port))

    def test_pinpad_status_without_session_uuid(self):
        raw, = self.exchange('{"route": "/pinpad/status", "type": "status"}')
        self.assertEqual(json.loads(raw), {"type": "error", "message": "Campo session_uuid nao encontrado."})

    def test_unknown_session_uuid(self):
        raw, = self.exchange('{"route": "/pinpad/status", "type": "status", '
                             '"session_uuid": "00000000-0000-4000-8000-000000000000"}')
        self.assertEqual(raw, '{"type":"error","message":"Sess\\u00E3o inv\\u00E1lida."}')

    def test_top_level_array_closes_the_connection(self):
        async def go():
            async with websockets.connect("wss://localhost:%d/" % self.port, ssl=self.context(),
                                          open_timeout=TIMEOUT) as ws:
                await ws.send('[{"route": "/version", "type": "version", "category": "service_exe"}]')
                with self.assertRaises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), TIMEOUT)
        asyncio.run(go())
        raw, = self.exchange('{"route": "/version", "type": "version", "category": "service_exe"}')
        self.assertEqual(json.loads(raw)["type"], "version")  # the service serves the next one

    def test_text_that_is_not_json_gets_no_reply_and_the_connection_stays(self):
        async def go():
            async with websockets.connect("wss://localhost:%d/" % self.port, ssl=self.context(),
                                          open_timeout=TIMEOUT) as ws:
                await ws.send("hello, this is not JSON")
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(ws.recv(), 1.5)
                await ws.send('{"route": "/version", "type": "version", "category": "service_exe"}')
                return await asyncio.wait_for(ws.recv(), TIMEOUT)
        self.assertEqual(json.loads(asyncio.run(go()))["type"], "version")


if __name__ == "__main__":
    unittest.main()
