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
import subprocess
import sys
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import TIMEOUT  # noqa: E402

EXE = os.environ.get("KELVRA_EXE", "")


class RouterE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not EXE or not os.access(EXE, os.X_OK):
            raise unittest.SkipTest("KELVRA_EXE does not name the service executable")
        cls.service_version = subprocess.run([EXE, "--version"], check=True, capture_output=True,
                                             text=True).stdout.strip()
        cls.service = harness.Service(EXE, ini={"sitef": {"pdv_number": 7}}, prefix="kelvra-e2e-router-",
                                      library_version="1.0.0.29")
        # Another copy of the library on the loader's search path, which is where the bare name
        # is found until a session start gives the engine its dll/ folder.
        search = os.path.join(cls.service.home, "lib")
        os.makedirs(search)
        with open(os.path.join(search, "libclisitef.so.1.0.0.9"), "w") as f:
            f.write("not a real library; only its name is read")
        os.symlink("libclisitef.so.1.0.0.9", os.path.join(search, "libclisitef.so"))
        cls.service.env = {"LD_LIBRARY_PATH": search}
        cls.service.start()
        cls.port, cls.ini = cls.service.port, cls.service.ini_path

    @classmethod
    def tearDownClass(cls):
        harness.check_ended_cleanly(cls.service.stop())

    def context(self):
        return self.service.client_context()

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

    def test_library_version_before_a_session_is_the_one_the_bare_name_finds(self):
        raw, = self.exchange('{"route": "/version", "type": "version", "category": "clisitef_dll"}')
        self.assertEqual(json.loads(raw)["version"], "1.0.0.9")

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
                # Dropped, not closed: no close frame came (1006 is the client's own code for that).
                self.assertEqual(ws.close_code, 1006)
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
