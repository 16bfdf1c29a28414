#!/usr/bin/python3
"""Keeps the example transcripts of docs/protocol.md true: each transcript block is played
against the real service with the CliSiTef simulator and the mock sales back end, and every
message the service sends must match the documented one in type, members and their order.
Values that change from run to run (session ids, dates, NSUs, receipt lines...) are compared by
their JSON kind only; every other value must be equal.

A transcript block is a fenced block whose info string reads
    text transcript=NAME scenario=FILE [session=no] [token=foreign] [callback=unreachable]
                          [answer_timeout=SECONDS]
and whose lines are "→ " + a message the front end sends, or "← " + one the service sends.
Before the block a session is opened (unless session=no) and its id replaces every documented
session_uuid; after it the session is finished, and nothing undocumented may arrive first.
callback=unreachable gives the session a callback_url where nothing listens; answer_timeout sets
sitef/answer_timeout_s for the block.

A callback block is a fenced block whose info string reads
    json callback=NAME
and holds the body the sales back end received during transcript NAME; the blocks of one name
are the callbacks of that transcript in order, and there must be exactly as many.

    KELVRA_EXE=... CLISITEF_SIM=... /usr/bin/python3 protocol_doc_e2e.py -v
    ... protocol_doc_e2e.py --update     # rewrites the "←" lines from a real run (review the diff!)
KELVRA_PROTOCOL_DOC names another copy of the reference to check.
"""
import asyncio
import json
import os
import re
import sys
import unittest

import jwt
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

EXE = os.environ.get("KELVRA_EXE", "")
SIM = os.environ.get("CLISITEF_SIM", "")
DOC = os.environ.get("KELVRA_PROTOCOL_DOC") or os.path.join(harness.ROOT, "docs", "protocol.md")
SECRET = "e2e-protocol-doc-secret-0123456789abcdefgh"
FOREIGN_SECRET = "a-back-end-key-the-service-does-not-share-0123"
WAIT = 30
SEND, RECV = "→", "←"
ELLIPSIS = "…"

# Members whose values differ from run to run: compared by kind only.
VARYING = {"session_uuid", "expiration", "transaction_date_time", "nsu_code", "authorization_code",
           "establishment_code", "payment_id", "token"}
# Members holding receipt lines, which carry the date, the time and the document number.
VARYING_LINES = {"data"}
PROMPTS = ("confirmation", "question", "menu", "collect")
# The one session id the reference shows, so that requests and answers agree on the page.
DOC_SESSION = "0F9C6E4A-2B1D-4C8E-9A7F-3D5B1E2C4A6F"

BLOCK = re.compile(r"^```text transcript=(?P<attrs>[^\n]*)\n(?P<body>.*?)^```$", re.S | re.M)
CALLBACK = re.compile(r"^```json callback=(?P<name>\S+)\n(?P<body>.*?)^```$", re.S | re.M)


def parse_blocks(text):
    blocks = []
    for m in BLOCK.finditer(text):
        words = m.group("attrs").split()
        attrs = dict(w.split("=", 1) for w in ["name=" + words[0]] + words[1:])
        lines = []
        for raw in m.group("body").splitlines():
            if not raw.strip():
                continue
            arrow, _, payload = raw.partition(" ")
            if arrow not in (SEND, RECV):
                raise ValueError("%s: a transcript line starts with → or ←: %r" % (attrs["name"], raw))
            lines.append((arrow, json.loads(payload)))
        blocks.append({"attrs": attrs, "lines": lines, "span": m.span("body")})
    return blocks


def parse_callbacks(text):
    callbacks = {}
    for m in CALLBACK.finditer(text):
        callbacks.setdefault(m.group("name"), []).append(json.loads(m.group("body")))
    return callbacks


def kind(value):
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    return type(value).__name__


def differences(expected, actual, path="", name=""):
    """Where `actual` departs from `expected`: member names and order, kinds, and the values of
    members that do not vary from run to run."""
    if kind(expected) != kind(actual):
        return ["%s: %s expected, %s received" % (path or "message", kind(expected), kind(actual))]
    if isinstance(expected, dict):
        if list(expected) != list(actual):
            return ["%s: members %s expected, %s received" % (path or "message", list(expected), list(actual))]
        out = []
        for key in expected:
            out += differences(expected[key], actual[key], "%s.%s" % (path, key) if path else key, key)
        return out
    if isinstance(expected, list):
        if name in VARYING_LINES and all(isinstance(x, str) for x in expected + actual):
            return [] if len(expected) == len(actual) else [
                "%s: %d lines expected, %d received" % (path, len(expected), len(actual))]
        if len(expected) != len(actual):
            return ["%s: %d items expected, %d received" % (path, len(expected), len(actual))]
        out = []
        for i, (e, a) in enumerate(zip(expected, actual)):
            out += differences(e, a, "%s[%d]" % (path, i), name)
        return out
    if name in VARYING or expected == actual:
        return []
    # A documented text ending in "…" stands for every text that begins with what precedes it.
    if isinstance(expected, str) and expected.endswith(ELLIPSIS) and actual.startswith(expected[:-1]):
        return []
    return ["%s: %r expected, %r received" % (path, expected, actual)]


def wire(msg):
    return json.dumps(msg, ensure_ascii=False, separators=(", ", ": "))


class DifferencesTest(unittest.TestCase):
    """The comparison itself: a documented message that no longer matches is always found."""

    MESSAGE = {"type": "result", "status": "approved", "message": "ok",
               "transaction_data": [{"sale_id": 1, "nsu_code": "000001",
                                     "receipt": [{"copy_number": 1, "data": ["a", "b"]}]}]}

    def test_a_changed_message_is_found(self):
        cases = [
            ("renamed member", lambda m: m.update(status2=m.pop("status"))),
            ("renamed nested member", lambda m: m["transaction_data"][0].update(sale=m["transaction_data"][0].pop("sale_id"))),
            ("reordered members", lambda m: m.update(type=m.pop("type"))),
            ("missing member", lambda m: m.pop("message")),
            ("extra member", lambda m: m.update(extra=1)),
            ("other kind", lambda m: m.update(status=True)),
            ("other value", lambda m: m.update(status="canceled")),
            ("other line count", lambda m: m["transaction_data"][0]["receipt"][0]["data"].append("c")),
            ("other entry count", lambda m: m["transaction_data"].append({})),
        ]
        for label, change in cases:
            with self.subTest(label):
                actual = json.loads(json.dumps(self.MESSAGE))
                change(actual)
                self.assertNotEqual(differences(self.MESSAGE, actual), [])

    def test_a_text_ending_in_an_ellipsis_matches_its_beginning_only(self):
        expected = {"type": "error", "message": "Erro ao registrar transação: …"}
        self.assertEqual(differences(expected, {"type": "error", "message": "Erro ao registrar transação: x"}), [])
        self.assertNotEqual(differences(expected, {"type": "error", "message": "Erro ao imprimir: x"}), [])

    def test_run_varying_values_are_compared_by_kind(self):
        actual = json.loads(json.dumps(self.MESSAGE))
        actual["transaction_data"][0]["nsu_code"] = "000777"
        actual["transaction_data"][0]["receipt"][0]["data"] = ["x", "y"]
        self.assertEqual(differences(self.MESSAGE, actual), [])
        actual["transaction_data"][0]["nsu_code"] = 777
        self.assertNotEqual(differences(self.MESSAGE, actual), [])


class ProtocolDocE2E(unittest.TestCase):
    update = False

    @classmethod
    def setUpClass(cls):
        harness.skip_unless_built(EXE, SIM)
        with open(DOC, encoding="utf-8") as f:
            cls.text = f.read()
        cls.blocks = parse_blocks(cls.text)
        cls.callbacks = parse_callbacks(cls.text)
        cls.service = harness.Service(EXE, sim=SIM, prefix="kelvra-e2e-doc-")
        cls.backend = harness.Backend(SECRET, cls.service.home)
        harness.start_with_backend(cls.service, cls.backend, SECRET, 1)
        cls.updated = {}
        cls.updated_callbacks = {}

    @classmethod
    def tearDownClass(cls):
        cls.backend.stop()
        code = cls.service.stop()
        if cls.update and cls.updated:
            text = cls.text
            for block in sorted(cls.blocks, key=lambda b: b["span"][0], reverse=True):
                lines = cls.updated.get(block["attrs"]["name"])
                if lines is not None:
                    body = "".join("%s %s\n" % (arrow, wire(dict(msg, session_uuid=DOC_SESSION)
                                                            if "session_uuid" in msg else msg))
                                   for arrow, msg in lines)
                    text = text[:block["span"][0]] + body + text[block["span"][1]:]
            # Callback blocks are rewritten in place, in the order they stand.
            pieces, last, seen = [], 0, {}
            for m in CALLBACK.finditer(text):
                name = m.group("name")
                bodies = cls.updated_callbacks.get(name)
                n = seen.get(name, 0)
                seen[name] = n + 1
                if bodies is None or n >= len(bodies):
                    continue
                pieces += [text[last:m.start("body")], wire(bodies[n]) + "\n"]
                last = m.end("body")
            text = "".join(pieces) + text[last:]
            with open(DOC, "w", encoding="utf-8") as f:
                f.write(text)
        harness.check_ended_cleanly(code)

    def token(self, foreign=False, callback_url=None):
        claims = {"secctional_code": "15", "ip_address": "127.0.0.1", "store_code": "00000001",
                  "additional_parameters": "", "operator": "operador", "sale_id": 1001, "company_id": 7,
                  "callback_url": callback_url or self.backend.url}
        return jwt.encode(claims, FOREIGN_SECRET if foreign else SECRET, algorithm="HS256")

    def callback_url(self, attrs):
        # Nothing listens on a port just taken from the system and let go.
        return "https://127.0.0.1:%d/" % harness.free_port() if attrs.get("callback") == "unreachable" else None

    def set_answer_timeout(self, seconds):
        sitef = self.service.sections.setdefault("sitef", {})
        if seconds is None:
            sitef.pop("answer_timeout_s", None)
        else:
            sitef["answer_timeout_s"] = seconds
        harness.write_ini(self.service.ini_path + ".tmp", self.service.sections)
        os.replace(self.service.ini_path + ".tmp", self.service.ini_path)

    async def recv(self, ws, timeout=WAIT):
        return json.loads(await asyncio.wait_for(ws.recv(), timeout))

    async def open_session(self, ws, callback_url=None):
        await ws.send(json.dumps({"route": "/session/start", "type": "session",
                                  "token": self.token(callback_url=callback_url)}))
        while True:
            msg = await self.recv(ws)
            if msg["type"] == "session":
                return msg["session_uuid"]

    def outgoing(self, msg, uuid, attrs):
        msg = dict(msg)
        if "session_uuid" in msg:
            msg["session_uuid"] = uuid
        if "token" in msg:
            msg["token"] = self.token(foreign=attrs.get("token") == "foreign")
        return msg

    async def play(self, block):
        attrs = block["attrs"]
        lines = block["lines"]
        received = []
        async with websockets.connect(self.service.url(), ssl=self.service.client_context(),
                                      open_timeout=WAIT, ping_interval=None, max_size=None) as ws:
            own_session = attrs.get("session") != "no"
            uuid = await self.open_session(ws, self.callback_url(attrs)) if own_session else None
            documented = 0  # "←" lines documented since the last "→"
            for i, (arrow, msg) in enumerate(lines):
                if arrow == RECV:
                    documented += 1
                    if not self.update:
                        received.append((RECV, await self.recv(ws)))
                    continue
                if self.update and documented:
                    # The page says when this message goes out: after that many replies.
                    for _ in range(documented):
                        received.append((RECV, await self.recv(ws)))
                elif self.update and i > 0:
                    await self.read_until_answer_is_due(ws, msg, received)
                documented = 0
                # A session the block opens itself is the one its later requests name.
                for _, seen in received:
                    if seen.get("type") == "session" and "session_uuid" in seen:
                        uuid = seen["session_uuid"]
                received.append((SEND, msg))
                await ws.send(json.dumps(self.outgoing(msg, uuid, attrs)))
            if self.update:
                await self.read_until_quiet(ws, received)
            # Whatever the flow still sends arrives before the answer to the finish.
            if own_session:
                await ws.send(json.dumps({"route": "/session/finish", "type": "session", "session_uuid": uuid}))
                while True:
                    msg = await self.recv(ws)
                    if msg == {"type": "session", "status": "finished", "message": "Sessão finalizada com sucesso."}:
                        break
                    received.append((RECV, msg))
            elif not self.update:
                await self.read_until_quiet(ws, received, 1)
        return received

    async def read_until_answer_is_due(self, ws, answer, received):
        is_answer = answer.get("route") == "/transaction" and answer.get("type") in PROMPTS
        is_cancel = answer.get("route") == "/transaction/cancel" and answer.get("type") == "cancellation"
        if not (is_answer or is_cancel):
            await self.read_until_quiet(ws, received, 2)
            return
        while True:
            msg = await self.recv(ws)
            received.append((RECV, msg))
            if answer.get("route") == "/transaction/cancel":
                if msg == {"type": "can_cancel", "can_cancel": True}:
                    return
            elif msg["type"] in PROMPTS:
                return

    async def read_until_quiet(self, ws, received, quiet=3):
        while True:
            try:
                received.append((RECV, await self.recv(ws, quiet)))
            except asyncio.TimeoutError:
                return

    def check_callbacks(self, name, bodies):
        expected = self.callbacks[name]
        problems = ["%d callbacks documented, %d received" % (len(expected), len(bodies))] \
            if len(expected) != len(bodies) else []
        for n, (e, a) in enumerate(zip(expected, bodies)):
            problems += ["callback %d: %s" % (n + 1, d) for d in differences(e, a)]
        self.assertEqual(problems, [], "\n" + "\n".join(wire(b) for b in bodies))

    def forget_undo_notices_to_nowhere(self):
        """A payment undone after its callback got no answer waits in an "undone" record to tell
        the back end; this one's address never answers, so the record goes, or every later
        transcript would wait for its notice first."""
        folder = os.path.join(self.service.home, "TEF", "Pagamentos")
        undone = []
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            if name.startswith("pagamento_") and name.endswith(".json"):
                with open(os.path.join(folder, name)) as f:
                    if json.load(f).get("stage") == "undone":
                        undone.append(name)
        self.assertEqual(len(undone), 1, "the unreachable back end's payment should wait to be told of its undo")
        os.remove(os.path.join(folder, undone[0]))

    def test_every_callback_block_names_a_transcript(self):
        names = {b["attrs"]["name"] for b in self.blocks}
        self.assertEqual(sorted(set(self.callbacks) - names), [])

    def test_documented_transcripts(self):
        names = [b["attrs"]["name"] for b in self.blocks]
        for required in ("session", "credit", "debit", "pix", "decline", "operator-cancel",
                         "cancellation", "reprint"):
            self.assertIn(required, names, "docs/protocol.md lost the %s transcript" % required)
        for block in self.blocks:
            name = block["attrs"]["name"]
            with self.subTest(name):
                self.service.scenario(block["attrs"].get("scenario", "credit-approved.json"))
                self.backend.clear()
                self.set_answer_timeout(block["attrs"].get("answer_timeout"))
                try:
                    actual = asyncio.run(self.play(block))
                finally:
                    self.set_answer_timeout(None)
                bodies = [r["body"] for r in self.backend.received()]
                if block["attrs"].get("callback") == "unreachable":
                    self.forget_undo_notices_to_nowhere()
                if self.update:
                    self.updated[name] = actual
                    self.updated_callbacks[name] = bodies
                    continue
                if name in self.callbacks:
                    self.check_callbacks(name, bodies)
                expected = block["lines"]
                problems = []
                for n, ((e_arrow, e_msg), (a_arrow, a_msg)) in enumerate(zip(expected, actual)):
                    if e_arrow == RECV and a_arrow == RECV:
                        problems += ["line %d: %s" % (n + 1, d) for d in differences(e_msg, a_msg)]
                if len(actual) > len(expected):
                    problems += ["undocumented: %s" % wire(m) for _, m in actual[len(expected):]]
                self.assertEqual(problems, [], "\n" + "\n".join(
                    "%s %s" % (arrow, wire(m)) for arrow, m in actual))


if __name__ == "__main__":
    if "--update" in sys.argv:
        sys.argv.remove("--update")
        ProtocolDocE2E.update = True
    unittest.main()
