#!/usr/bin/python3
"""Tests of the Python tools: the mock sales back end, the token maker and the POS client (the
client against a scripted stand-in for the service)."""
import asyncio
import base64
import hashlib
import hmac
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

import jwt
import websockets

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
PY = "/usr/bin/python3"
SECRET = "0123456789abcdefghijABCDEFGHIJkl"
sys.path.insert(0, TOOLS)
import make_test_ca  # noqa: E402


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def service_callback_token(secret, header=b'{"typ":"JWT","alg":"HS384"}'):
    """The token the service puts in the callback path, made byte for byte."""
    signing_input = b64url(header) + "." + b64url(b"{}")
    sig = hmac.new(secret.encode(), signing_input.encode(), hashlib.sha384).digest()
    return signing_input + "." + b64url(sig)


class Certs:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.files = make_test_ca.make(self.tmp.name)
        self.client_ctx = ssl.create_default_context(cafile=self.files["ca"])


class MockBackendTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = Certs()
        cls.records = os.path.join(cls.certs.tmp.name, "received.jsonl")
        cls.proc = subprocess.Popen(
            [PY, os.path.join(TOOLS, "mock_backend.py"), "--cert", cls.certs.files["cert"],
             "--key", cls.certs.files["key"], "--secret", SECRET, "--records", cls.records,
             "--payment-id", "500"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        cls.url = json.loads(cls.proc.stdout.readline())["url"]

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.certs.tmp.cleanup()

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path.lstrip("/"), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, context=self.certs.client_ctx, timeout=10) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def setUp(self):
        self.call("DELETE", "/received")
        self.call("POST", "/control", {"status": None, "data": None, "payment_id": 500})

    def test_callback_with_the_service_token_is_accepted_and_recorded(self):
        body = {"type": "result", "status": "approved", "transaction_data": [{"sale_id": 1}]}
        token = service_callback_token(SECRET)
        self.assertEqual(self.call("POST", "/v1/sales/tef/callback/" + token, body),
                         (201, {"data": 500}))
        self.assertEqual(self.call("POST", "/v1/sales/tef/callback/" + token, body),
                         (201, {"data": 501}))
        status, received = self.call("GET", "/received")
        self.assertEqual(status, 200)
        self.assertEqual(len(received), 2)
        self.assertEqual(received[0]["body"], body)
        self.assertTrue(received[0]["token_valid"])
        self.assertTrue(received[0]["header_exact"])
        with open(self.records, encoding="utf-8") as f:
            self.assertGreaterEqual(len(f.readlines()), 2)

    def test_tokens_that_do_not_verify_are_refused(self):
        cases = {
            "wrong key": service_callback_token("Z" * 32),
            "HS256 instead of HS384": jwt.encode({}, SECRET, algorithm="HS256"),
            "alg none": jwt.encode({}, None, algorithm="none"),
            "garbage": "a.b.c",
        }
        for name, token in cases.items():
            with self.subTest(name):
                status, answer = self.call("POST", "/v1/sales/tef/callback/" + token, {"a": 1})
                self.assertEqual(status, 401)
                self.assertIn("message", answer)
        _, received = self.call("GET", "/received")
        self.assertEqual([r["token_valid"] for r in received], [False] * len(cases))

    def test_told_to_fail_it_answers_the_status_with_a_message(self):
        self.call("POST", "/control", {"status": 422, "message": "Venda já paga"})
        token = service_callback_token(SECRET)
        self.assertEqual(self.call("POST", "/v1/sales/tef/callback/" + token, {"a": 1}),
                         (422, {"message": "Venda já paga"}))
        self.call("POST", "/control", {"status": None, "data": "123"})
        self.assertEqual(self.call("POST", "/v1/sales/tef/callback/" + token, {"a": 1}),
                         (201, {"data": "123"}))

    def test_issued_session_tokens_carry_every_claim_and_point_back_here(self):
        status, answer = self.call("POST", "/token?alg=HS384", {"sale_id": 42})
        self.assertEqual(status, 200)
        claims = jwt.decode(answer["token"], SECRET, algorithms=["HS384"])
        self.assertEqual(claims["sale_id"], 42)
        self.assertEqual(claims["callback_url"], self.url)
        for name in ("secctional_code", "ip_address", "store_code", "additional_parameters",
                     "operator", "company_id"):
            self.assertIn(name, claims)


class MakeTokenTest(unittest.TestCase):
    def test_cli_overrides_drops_and_tls_claims(self):
        out = subprocess.run(
            [PY, os.path.join(TOOLS, "make_token.py"), "--secret", SECRET, "--tls",
             "--claim", "sale_id=0", "--claim", "operator=Jo\u00e3o", "--drop", "company_id",
             "--alg", "HS512", "--ttl", "600"],
            check=True, capture_output=True, text=True).stdout.strip()
        claims = jwt.decode(out, SECRET, algorithms=["HS512"])
        self.assertEqual(claims["sale_id"], 0)
        self.assertEqual(claims["operator"], "Jo\u00e3o")
        self.assertEqual(claims["connection_type"], "TLS")
        self.assertNotIn("company_id", claims)
        self.assertIn("exp", claims)


class FakeService:
    """Plays the service's side of one scripted payment and records what the client sent."""

    def __init__(self, certs):
        self.received = []
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certs.files["cert"], certs.files["key"])
        self.ctx = ctx
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self.main(),),
                                       daemon=True)
        self.thread.start()
        self.ready.wait(10)

    async def main(self):
        self.stop = asyncio.Event()
        async with websockets.serve(self.handler, "127.0.0.1", 0, ssl=self.ctx) as server:
            self.port = server.sockets[0].getsockname()[1]
            self.ready.set()
            await self.stop.wait()

    def close(self):
        self.loop.call_soon_threadsafe(self.stop.set)
        self.thread.join(10)

    async def handler(self, ws, *_):
        try:
            await self.play(ws)
        except websockets.exceptions.ConnectionClosed:
            pass  # the client is allowed to leave early; the test checks what it sent

    async def play(self, ws):
        async def send(msg):
            await ws.send(json.dumps(msg))

        async def expect():
            msg = json.loads(await ws.recv())
            self.received.append(msg)
            return msg

        start = await expect()
        claims = jwt.decode(start["token"], SECRET, algorithms=["HS256"])
        await send({"type": "message", "message": "Inicializando TEF...", "options": [],
                    "can_cancel": False})
        await send({"type": "message", "message": "", "options": [], "can_cancel": False})
        await send({"type": "session", "status": "created", "message": "Sessão criada com sucesso.",
                    "expiration": "2025-01-31T13:30:00.000Z", "session_uuid": "u-1",
                    "store_code": claims["store_code"], "terminal_number": "AG001500"})
        await expect()  # the transaction request
        await send({"type": "can_cancel", "can_cancel": True})
        await send({"type": "menu", "title": "Forma de pagamento",
                    "options": ["1:Debito", "2:Credito"], "can_cancel": False,
                    "back_menu": False})
        await expect()
        await send({"type": "collect", "title": "Ultimos 4 digitos", "minimum_size": 4,
                    "maximum_size": 4, "field_type": 512, "field_operation": "string",
                    "can_cancel": False, "back_menu": False, "typed": False})
        await expect()
        await send({"type": "question", "message": "Confirma?", "options": ["Sim", "Não"],
                    "can_cancel": False})
        await expect()
        await send({"type": "qrcode", "data": "00020101021226"})
        await send({"type": "confirmation", "message": "Aprovada", "options": ["Ok"],
                    "can_cancel": False})
        await expect()
        await send({"type": "receipt", "copy_number": 1, "data": ["VIA CLIENTE", "R$ 12,50"]})
        await send({"type": "result", "status": "approved",
                    "message": "Transação TEF concluída com sucesso.",
                    "transaction_data": [{"sale_id": 1, "operation": "credit",
                                          "receipt": [{"copy_number": 2,
                                                       "data": ["VIA LOJA"]}],
                                          "payment_id": 500, "company_id": 1}]})
        await expect()  # session finish
        await send({"type": "session", "status": "finished",
                    "message": "Sessão finalizada com sucesso."})


class PosClientTest(unittest.TestCase):
    def test_scripted_payment_answers_every_prompt_and_reports_approval(self):
        certs = Certs()
        service = FakeService(certs)
        try:
            transcript = os.path.join(certs.tmp.name, "t.jsonl")
            run = subprocess.run(
                [PY, os.path.join(TOOLS, "pos_client.py"), "--url",
                 f"wss://127.0.0.1:{service.port}", "--cafile", certs.files["ca"], "--secret",
                 SECRET, "--value", "12.5", "--payer", "Maria", "--installments", "3",
                 "--answers", json.dumps(["credito", "1234", "Sim", "ok"]), "--no-keyboard",
                 "--grace", "0.5", "--timeout", "20", "--transcript", transcript],
                capture_output=True, text=True, timeout=60)
        finally:
            service.close()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("STATUS: approved", run.stdout)
        self.assertIn("VIA CLIENTE", run.stdout)
        self.assertIn("VIA LOJA", run.stdout)
        self.assertIn("00020101021226", run.stdout)
        sent = service.received
        self.assertEqual(sent[0]["route"], "/session/start")
        self.assertEqual(sent[1], {"route": "/transaction", "type": "transaction",
                                   "session_uuid": "u-1", "operation": 3, "payer_name": "Maria",
                                   "transaction_value": 12.5, "number_of_installments": 3})
        self.assertEqual(sent[2], {"route": "/transaction", "type": "menu",
                                   "response": "2:Credito"})
        self.assertEqual(sent[3], {"route": "/transaction", "type": "collect", "typed": True,
                                   "response": "1234"})
        self.assertEqual(sent[4], {"route": "/transaction", "type": "question",
                                   "response": "Sim"})
        self.assertEqual(sent[5], {"route": "/transaction", "type": "confirmation"})
        self.assertEqual(sent[6], {"route": "/session/finish", "type": "session",
                                   "session_uuid": "u-1"})
        with open(transcript, encoding="utf-8") as f:
            self.assertGreater(len(f.readlines()), 10)
        certs.tmp.cleanup()

    def test_running_out_of_answers_without_a_keyboard_fails(self):
        certs = Certs()
        service = FakeService(certs)
        try:
            run = subprocess.run(
                [PY, os.path.join(TOOLS, "pos_client.py"), "--url",
                 f"wss://127.0.0.1:{service.port}", "--cafile", certs.files["ca"], "--secret",
                 SECRET, "--answers", "[\"2\"]", "--no-keyboard", "--timeout", "20"],
                capture_output=True, text=True, timeout=60)
        finally:
            service.close()
        self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
        self.assertIn("no scripted answer left", run.stderr)
        certs.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
