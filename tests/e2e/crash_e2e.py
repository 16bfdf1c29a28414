#!/usr/bin/python3
"""End-to-end: the real SvcKelvraSiTef killed with SIGKILL at each point of an approved payment,
then started again on the same program folder. What the CliSiTef simulator's journal and the mock
sales back end's records show must hold whatever the moment of the kill: every approved function
confirmed or undone exactly once, confirmed exactly when the back end holds the payment, the back
end holding each payment at most once, no torn or temporary file left, no document number twice.

The points between approval and confirmation are reached through the test builds' stop
(KELVRA_TEST_HALT_AT, honoured only when the build has it: KELVRA_TEST_HOOKS=1 here); the others
through what the test can see: a prompt reaching the front end, a callback reaching the back end.

    KELVRA_EXE=... CLISITEF_SIM=... KELVRA_TEST_HOOKS=1 /usr/bin/python3 crash_e2e.py -v
"""
import asyncio
import collections
import copy
import glob
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

import jwt
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

EXE = os.environ.get("KELVRA_EXE", "")
SIM = os.environ.get("CLISITEF_SIM", "")
HOOKS = os.environ.get("KELVRA_TEST_HOOKS") == "1"
SECRET = "e2e-crash-secret-0123456789abcdefghijklmn"
WAIT = 30

PAYMENT = {"route": "/transaction", "type": "transaction", "operation": 3, "payer_name": "Maria",
           "transaction_value": 12.5, "number_of_installments": 1}


def credit_scenario(menu_first=False):
    with open(os.path.join(harness.SCENARIOS, "credit-approved.json")) as f:
        scenario = json.load(f)
    if menu_first:
        # A question the front end never answers: the service waits in the dialogue.
        scenario["functions"]["*"]["steps"].insert(0, {"cmd": 21, "text": "1:Credito;2:Debito;"})
    return scenario


def settlements(journal, restarts):
    """Replays the journal as the library lives it: for each document, the settlements that took
    effect (confirm, undo, auto_undo) and what is still pending at the end. `restarts` are the
    journal lengths at which a new process began: what was pending then is known by its fiscal
    data from there on."""
    pending = {}  # document -> {"date", "time", "restored"}
    running = None
    outcomes = collections.defaultdict(list)
    for i, line in enumerate(journal):
        if i in restarts:
            for p in pending.values():
                p["restored"] = True
            running = None
        call = line.get("call")
        if line.get("event") == "auto_undo":
            if pending.pop(line["CupomFiscal"], None) is not None:
                outcomes[line["CupomFiscal"]].append("auto_undo")
        elif call == "IniciaFuncaoSiTefInterativo":
            running = dict(doc=line["CupomFiscal"], date=line["DataFiscal"], time=line["HoraFiscal"])
            if line["result"] == 0:
                pending[running["doc"]] = dict(running, restored=False)
            if line["result"] != 10000:
                running = None
        elif call == "ContinuaFuncaoSiTefInterativo" and running and line["result"] != 10000:
            if line["result"] == 0:
                pending[running["doc"]] = dict(running, restored=False)
            running = None
        elif call in ("FinalizaFuncaoSiTefInterativo", "FinalizaTransacaoSiTefInterativo"):
            p = pending.get(line["CupomFiscal"])
            if p and (not p["restored"] or (p["date"] == line["DataFiscal"] and p["time"] == line["HoraFiscal"])):
                del pending[line["CupomFiscal"]]
                outcomes[line["CupomFiscal"]].append("confirm" if line["Confirma"] == 1 else "undo")
    return outcomes, pending


def approved_documents(journal):
    docs, running = [], None
    for line in journal:
        if line.get("call") == "IniciaFuncaoSiTefInterativo":
            running = line["CupomFiscal"]
        elif line.get("call") == "ContinuaFuncaoSiTefInterativo" and line["result"] == 0 and running:
            docs.append(running)
            running = None
    return docs


def document_of(body):
    """The fiscal document a callback body is about, read from its receipt ("DOC <n>  NSU ...")."""
    for copy_ in body["transaction_data"][0]["receipt"]:
        for text in copy_["data"]:
            if text.startswith("DOC "):
                return text.split()[1]
    return None


class CrashE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.skip_unless_built(EXE, SIM)
        cls.folder = tempfile.mkdtemp(prefix="kelvra-e2e-crash-backend-")
        cls.backend = harness.Backend(SECRET, cls.folder)
        cls.backend.start()

    @classmethod
    def tearDownClass(cls):
        cls.backend.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.backend.clear()
        self.backend.control(status=None, delay_s=0, down=False)
        self.service = harness.Service(EXE, sim=SIM, prefix="kelvra-e2e-crash-")
        self.service.sections = {"sitef": {"pdv_number": 3, "callback_ca_file": self.backend.ca},
                                 "security": {"jwt_secret": SECRET}}
        self.restarts = set()

    def tearDown(self):
        code = self.service.stop()
        self.assertIn(code, (0, None), "the service did not end cleanly after the restart")

    # ---- helpers -------------------------------------------------------------------------------

    @property
    def records_folder(self):
        return os.path.join(self.service.home, "TEF", "Pagamentos")

    def records(self):
        out = []
        for path in glob.glob(os.path.join(self.records_folder, "pagamento_*.json")):
            try:
                with open(path) as f:
                    out.append(json.load(f))
            except (OSError, ValueError):
                pass  # being replaced right now; the next poll sees it whole
        return out

    def record_at(self, stage):
        return any(r["stage"] == stage for r in self.records())

    def claims(self):
        return {"secctional_code": "15", "ip_address": "127.0.0.1", "store_code": "00000001",
                "additional_parameters": "", "operator": "operador", "sale_id": 42, "company_id": 7,
                "callback_url": self.backend.url}

    async def open_session(self, ws):
        token = jwt.encode(self.claims(), SECRET, algorithm="HS256")
        await ws.send(json.dumps({"route": "/session/start", "type": "session", "token": token}))
        while True:
            msg = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
            if msg["type"] == "session":
                self.assertEqual(msg["status"], "created", msg)
                return msg["session_uuid"]

    def connect(self):
        return websockets.connect(self.service.url(), ssl=self.service.client_context(), open_timeout=WAIT,
                                  ping_interval=None, max_size=None)

    def kill_during_payment(self, point_reached):
        """Starts a payment and kills the service with SIGKILL once point_reached(messages) holds."""
        async def go():
            async with self.connect() as ws:
                uuid = await self.open_session(ws)
                await ws.send(json.dumps(dict(PAYMENT, session_uuid=uuid)))
                seen = []
                deadline = asyncio.get_running_loop().time() + WAIT
                while not point_reached(seen):
                    self.assertLess(asyncio.get_running_loop().time(), deadline, "the point was never reached")
                    try:
                        seen.append(json.loads(await asyncio.wait_for(ws.recv(), 0.05)))
                    except asyncio.TimeoutError:
                        pass
                self.service.proc.kill()
                self.service.proc.wait()
                return seen
        return asyncio.run(go())

    def restart(self, settled=None):
        """Starts the service again and waits until its start-up settlement, which runs in the
        background, is done: by default, until no record is left."""
        self.restarts.add(len(self.service.journal()))
        self.service.output.close()
        self.service.env = {}
        self.service.start()
        if settled is None:
            settled = lambda: not self.records()  # noqa: E731
        self.assertTrue(harness.wait_until(settled, timeout=WAIT * 3), "not settled: %s" % self.records())

    def pay_messages(self, before_payment=None, wait=WAIT):
        """A whole payment on the (restarted) service; returns every message up to its result.
        `before_payment` runs once the session is open, just before the request."""
        async def go():
            async with self.connect() as ws:
                uuid = await self.open_session(ws)
                if before_payment:
                    before_payment()
                await ws.send(json.dumps(dict(PAYMENT, session_uuid=uuid)))
                seen = []
                while not seen or seen[-1]["type"] != "result":
                    seen.append(json.loads(await asyncio.wait_for(ws.recv(), wait)))
                return seen
        return asyncio.run(go())

    def pay(self):
        """A whole payment on the restarted service; returns its result."""
        return self.pay_messages()[-1]

    def check_outcome(self, killed_outcome, paid_after=True):
        """The invariants over everything the two processes did, and what became of the killed
        payment's function (None: it was never approved). Checked right after the restart as
        well: the killed payment is settled before any new function could undo it."""
        journal = self.service.journal()
        outcomes, pending = settlements(journal, self.restarts)
        approved = approved_documents(journal)
        starts = [j["CupomFiscal"] for j in journal if j.get("call") == "IniciaFuncaoSiTefInterativo"]

        self.assertEqual(len(starts), len(set(starts)), "a document number was used twice: %s" % starts)
        self.assertEqual(pending, {}, "left open in the library")
        for doc in approved:
            self.assertEqual(len(outcomes[doc]), 1, "document %s settled %s" % (doc, outcomes[doc]))

        received = self.backend.received()
        firsts = {}
        for entry in received:
            key = (entry["body"]["transaction_data"][0]["nsu_code"],
                   entry["body"]["transaction_data"][0]["transaction_date_time"])
            if entry["repeat"]:
                # Posted again, it is the same payment: the same body, byte for byte.
                self.assertIn(key, firsts, "a repeat before its first callback")
                self.assertEqual(entry["raw"], firsts[key]["raw"])
            else:
                self.assertNotIn(key, firsts, "the back end took the same payment twice")
                firsts[key] = entry
        # A payment the back end was told of as undone is no longer held by it.
        undone = {(p["nsu_code"], p["transaction_date_time"]) for p in self.backend.payments() if p["undone"]}
        held = {document_of(e["body"]) for key, e in firsts.items()
                if 200 <= e["answer_status"] <= 204 and key not in undone}
        for doc in approved:
            self.assertEqual(outcomes[doc] == ["confirm"], doc in held,
                             "document %s: %s, back end holds %s" % (doc, outcomes[doc], sorted(held)))

        killed = starts[0]
        self.assertEqual(outcomes[killed][0] if outcomes[killed] else None, killed_outcome)
        self.assertEqual(len(starts), 2 if paid_after else 1)
        if paid_after:
            # The payment after the restart went through as usual.
            self.assertEqual(outcomes[starts[-1]], ["confirm"])

        # Nothing torn or half written anywhere the service or the library write.
        self.assertEqual(sorted(os.listdir(self.records_folder)), ["ultimo_documento"])
        for folder in (self.records_folder, self.service.dll, os.path.join(self.service.home, "TEF")):
            self.assertEqual([n for n in os.listdir(folder) if n.endswith(".tmp")], [], folder)
        return journal

    def run_case(self, halt_at, point_reached, killed_outcome, before=None):
        if halt_at and not HOOKS:
            self.skipTest("this build cannot stop at a chosen point (KELVRA_TEST_HOOKS)")
        if halt_at:
            self.service.env = {"KELVRA_TEST_HALT_AT": halt_at}
        self.service.start()
        self.service.scenario(credit_scenario(menu_first=halt_at is None and before is None))
        if before:
            before()
        self.kill_during_payment(point_reached)
        self.backend.control(status=None, delay_s=0)
        self.restart()
        self.check_outcome(killed_outcome, paid_after=False)
        self.service.scenario(credit_scenario())
        result = self.pay()
        self.assertEqual(result["status"], "approved", result)
        return self.check_outcome(killed_outcome)

    def settlement_finalisations(self, journal):
        start = min(self.restarts)
        return [j for j in journal[start:] if j.get("call") == "FinalizaFuncaoSiTefInterativo"]

    # ---- the points ----------------------------------------------------------------------------

    def test_killed_during_the_dialogue(self):
        self.run_case(None, lambda seen: any(m["type"] == "menu" for m in seen), None)
        self.assertEqual(self.backend.received()[:-1], [])

    def test_killed_after_approval_before_the_callback(self):
        journal = self.run_case("approved", lambda seen: self.record_at("approved"), "undo")
        start = [j for j in journal if j.get("call") == "IniciaFuncaoSiTefInterativo"][0]
        # The library knows the function by the fiscal data of its start, and got them.
        settled = self.settlement_finalisations(journal)[0]
        self.assertEqual((settled["Confirma"], settled["CupomFiscal"], settled["DataFiscal"], settled["HoraFiscal"]),
                         (0, start["CupomFiscal"], start["DataFiscal"], start["HoraFiscal"]))
        self.assertEqual(len(self.backend.received()), 1)  # only the payment after the restart
        self.assertIn("Pagamento pendente desfeito: Documento: " + start["CupomFiscal"], self.service.service_log())

    def test_killed_just_before_the_callback_was_sent(self):
        self.run_case("posting", lambda seen: self.record_at("posting"), "confirm")
        received = self.backend.received()
        self.assertEqual([e["repeat"] for e in received], [False, False])

    def test_killed_while_the_back_end_answers(self):
        # The back end has the callback and holds its answer back; the restarted service posts the
        # same body again and the back end answers as it answered the first.
        self.service.start()
        self.service.scenario(credit_scenario())
        self.backend.control(delay_s=WAIT * 4)
        self.kill_during_payment(lambda seen: len(self.backend.received()) == 1)
        self.backend.control(delay_s=0)
        self.restart()
        self.check_outcome("confirm", paid_after=False)
        received = self.backend.received()
        self.assertEqual([e["repeat"] for e in received], [False, True])
        self.assertIn("Pagamento pendente reenviado ao back end", self.service.service_log())
        self.assertEqual(self.pay()["status"], "approved")
        self.check_outcome("confirm")

    def test_killed_after_the_back_end_accepted_before_confirmation(self):
        journal = self.run_case("posted", lambda seen: self.record_at("posted"), "confirm")
        self.assertEqual([e["repeat"] for e in self.backend.received()], [False, False])
        self.assertEqual([j["Confirma"] for j in self.settlement_finalisations(journal)[:1]], [1])

    def test_killed_after_the_back_end_refused_before_the_undo(self):
        self.run_case("posted", lambda seen: self.record_at("posted"), "undo",
                      before=lambda: self.backend.control(status=422, message="Venda encerrada"))
        self.assertEqual([e["answer_status"] for e in self.backend.received()], [422, 201])

    def kill_halted_at(self, stage):
        """Starts the service, stops a payment where its record reaches `stage` and kills it there."""
        if not HOOKS:
            self.skipTest("this build cannot stop at a chosen point (KELVRA_TEST_HOOKS)")
        self.service.env = {"KELVRA_TEST_HALT_AT": stage}
        self.service.start()
        self.service.scenario(credit_scenario())
        self.kill_during_payment(lambda seen: self.record_at(stage))

    def test_back_end_down_at_restart_learns_of_the_undo_when_it_is_back(self):
        # The back end recorded the callback and the process died before its answer. At the restart
        # the back end is down: the repost gets nothing, so the payment is undone and the back end,
        # which holds it, is told as soon as it answers again (before the next function).
        self.service.start()
        self.service.scenario(credit_scenario())
        self.backend.control(delay_s=WAIT * 4)
        self.kill_during_payment(lambda seen: len(self.backend.received()) == 1)
        self.backend.control(delay_s=0, down=True)
        self.restart(settled=lambda: self.record_at("undone"))
        self.assertEqual([p["undone"] for p in self.backend.payments()], [False])
        self.backend.control(down=False)
        seen = self.pay_messages(wait=WAIT * 4)
        self.assertEqual(seen[-1]["status"], "approved", seen)
        notices = self.backend.notices()
        self.assertEqual(len(notices), 1, notices)
        first = self.backend.received()[0]["body"]["transaction_data"][0]
        self.assertEqual((notices[0]["body"]["type"], notices[0]["body"]["nsu_code"],
                          notices[0]["body"]["transaction_date_time"]),
                         ("undo", first["nsu_code"], first["transaction_date_time"]))
        self.assertTrue(notices[0]["token_valid"], notices[0]["token_error"])
        self.assertEqual([p["undone"] for p in self.backend.payments()], [True, False])
        self.check_outcome("undo")

    def test_restart_with_a_posting_record_and_a_silent_back_end_serves_at_once(self):
        # The repost of a "posting" record waits for a silent back end up to the callback's time
        # limit. Meanwhile the listener is open: a new front end starts its session at once, and
        # its payment waits for the settlement, told so, then goes through.
        self.kill_halted_at("posting")
        self.backend.control(delay_s=WAIT * 4)
        self.restart(settled=lambda: len(self.backend.received()) == 1)

        async def go():
            started = time.monotonic()
            async with self.connect() as ws:
                uuid = await self.open_session(ws)
                session_time = time.monotonic() - started
                # The back end answers again from now on; the repost under way still gets nothing.
                self.backend.control(delay_s=0)
                await ws.send(json.dumps(dict(PAYMENT, session_uuid=uuid)))
                seen = []
                while True:
                    seen.append(json.loads(await asyncio.wait_for(ws.recv(), WAIT * 4)))
                    if seen[-1]["type"] == "result":
                        return session_time, seen
        session_time, seen = asyncio.run(go())
        self.assertLess(session_time, 1.0)
        self.assertEqual(seen[0], {"type": "message", "message": "Aguardando a conclusão de pagamentos pendentes...",
                                   "options": [], "can_cancel": False})
        self.assertEqual(seen[-1]["status"], "approved", seen)
        journal = self.check_outcome("undo")
        # The new function started only once the killed one was settled.
        calls = [j.get("call") for j in journal[min(self.restarts):]]
        self.assertLess(calls.index("FinalizaFuncaoSiTefInterativo"), calls.index("IniciaFuncaoSiTefInterativo"))

    def test_sigterm_during_a_slow_callback_gives_the_front_end_its_result(self):
        # The stop waits for the payment being settled before it closes the connections.
        self.service.start()
        self.service.scenario(credit_scenario())
        self.backend.control(delay_s=5)

        async def go():
            async with self.connect() as ws:
                uuid = await self.open_session(ws)
                await ws.send(json.dumps(dict(PAYMENT, session_uuid=uuid)))
                seen = []
                while not self.backend.received():
                    try:
                        seen.append(json.loads(await asyncio.wait_for(ws.recv(), 0.05)))
                    except asyncio.TimeoutError:
                        pass
                self.service.proc.send_signal(signal.SIGTERM)
                try:
                    while True:
                        seen.append(json.loads(await asyncio.wait_for(ws.recv(), WAIT)))
                except websockets.ConnectionClosed:
                    return seen
        seen = asyncio.run(go())
        results = [m for m in seen if m["type"] == "result"]
        self.assertEqual([r["status"] for r in results], ["approved"], seen)
        self.assertEqual(self.service.proc.wait(WAIT), 0)
        outcomes, pending = settlements(self.service.journal(), set())
        self.assertEqual(pending, {})
        self.assertEqual(list(outcomes.values()), [["confirm"]])
        self.assertEqual(sorted(os.listdir(self.records_folder)), ["ultimo_documento"])

    def test_a_copied_record_file_is_settled_once(self):
        # A copy of a record under another name (a backup tool, an operator) is the same payment.
        self.kill_halted_at("posted")
        original, = glob.glob(os.path.join(self.records_folder, "pagamento_*.json"))
        shutil.copy(original, original[:-len(".json")] + " (cópia).json")
        self.restart()
        self.check_outcome("confirm", paid_after=False)
        self.assertIn("Cópia de registro de pagamento já resolvido removida", self.service.service_log())
        self.assertEqual(self.pay()["status"], "approved")
        self.check_outcome("confirm")

    def set_wall_clock_offset(self, seconds):
        with open(self.offset_file + ".tmp", "w") as f:
            f.write("%f\n" % seconds)
        os.replace(self.offset_file + ".tmp", self.offset_file)

    def test_clock_set_back_a_day_and_forward_never_repeats_a_document_of_a_date(self):
        if not HOOKS:
            self.skipTest("this build cannot move its wall clock (KELVRA_TEST_HOOKS)")
        self.offset_file = os.path.join(self.service.home, "wall-clock-offset")
        self.set_wall_clock_offset(0)
        self.service.env = {"KELVRA_TEST_WALL_CLOCK_OFFSET_FILE": self.offset_file}
        self.service.start()
        self.service.scenario(credit_scenario())
        self.assertEqual(self.pay()["status"], "approved")
        self.assertEqual(self.pay_messages(lambda: self.set_wall_clock_offset(-86400))[-1]["status"], "approved")

        # The service log says when the clock was set, whatever request comes next.
        self.assertTrue(harness.wait_until(
            lambda: "Relógio do sistema alterado em -86400 s" in self.service.service_log()),
            self.service.service_log()[-2000:])

        # Forward again, to the very second the first payment started in.
        first = [j for j in self.service.journal() if j.get("call") == "IniciaFuncaoSiTefInterativo"][0]
        started = time.mktime(time.strptime(first["DataFiscal"] + first["HoraFiscal"], "%Y%m%d%H%M%S"))
        self.assertEqual(self.pay_messages(lambda: self.set_wall_clock_offset(started + 0.2 - time.time()))[-1]["status"],
                         "approved")

        starts = [(j["CupomFiscal"], j["DataFiscal"]) for j in self.service.journal()
                  if j.get("call") == "IniciaFuncaoSiTefInterativo"]
        self.assertEqual(len(starts), 3)
        self.assertEqual([d for _, d in starts][0], [d for _, d in starts][2])
        self.assertEqual(len(set(starts)), 3, "a document number was issued twice for one date: %s" % starts)
        # Each confirmed once, none undone by the library for a start under a number in use.
        journal = self.service.journal()
        self.assertEqual([j["Confirma"] for j in journal if j.get("call") == "FinalizaFuncaoSiTefInterativo"], [1, 1, 1])
        self.assertEqual([j for j in journal if j.get("event") == "auto_undo"], [])
        self.assertEqual(sorted(n for n in os.listdir(self.records_folder) if n.startswith("pagamento_")), [])

    def test_killed_after_confirmation_before_the_record_was_removed(self):
        def confirmed(seen):
            return any(j.get("call") == "FinalizaFuncaoSiTefInterativo" for j in self.service.journal())
        self.run_case("finalized", confirmed, "confirm")
        self.assertEqual([e["repeat"] for e in self.backend.received()], [False, False])


if __name__ == "__main__":
    unittest.main()
