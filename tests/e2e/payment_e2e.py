#!/usr/bin/python3
"""End-to-end payments against the real SvcKelvraSiTef over TLS: the CliSiTef simulator in dll/,
the mock sales back end over HTTPS with its own test CA, and Python's websockets as the front end.

    KELVRA_EXE=/path/to/SvcKelvraSiTef CLISITEF_SIM=/path/to/libclisitef.so \
        /usr/bin/python3 payment_e2e.py -v
"""
import asyncio
import copy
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
SECRET = "e2e-payment-secret-0123456789abcdefghijkl"
WAIT = 30  # seconds for any one message; prompts that time out on purpose use a short setting

ENTRY_MEMBERS = ["sale_id", "operation", "card_number", "operator", "payer_name", "institution",
                 "payment_method_code", "payment_method_description", "hash", "nsu_code",
                 "authorization_code", "establishment_code", "number_of_installments",
                 "transaction_value", "transaction_date_time", "gateway", "receipt"]
COMMON_MEMBERS = ENTRY_MEMBERS[4:]

CANCEL_QUESTION = {"type": "question", "message": "Deseja realmente cancelar esta operação?",
                   "options": ["Sim", "Não"], "can_cancel": False}
NOT_DONE = {"type": "confirmation", "message": "Transação \"TEF\" não efetuada.", "options": ["Ok"],
            "can_cancel": False}
ACK = {"route": "/transaction", "type": "confirmation"}
SILENT = object()  # a prompt left unanswered on purpose


def load_scenario(name):
    with open(os.path.join(harness.SCENARIOS, name)) as f:
        return json.load(f)


def steps_of(name):
    return load_scenario(name)["functions"]["*"]["steps"]


def result_steps(name):
    """The result fields, receipts and end of a shipped scenario."""
    steps = steps_of(name)
    first = next(i for i, s in enumerate(steps) if s.get("cmd") == 0 and s.get("field") == 100)
    return copy.deepcopy(steps[first:])


def menu(response, back=False):
    return {"route": "/transaction", "type": "menu", "response": response, "back_menu": back}


def typed(value):
    return {"route": "/transaction", "type": "collect", "typed": True, "response": value}


def not_typed(back=False):
    return {"route": "/transaction", "type": "collect", "typed": False, "back_menu": back}


def question(response):
    return {"route": "/transaction", "type": "question", "response": response}


class PaymentE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.skip_unless_built(EXE, SIM)
        cls.service = harness.Service(EXE, sim=SIM, prefix="kelvra-e2e-payment-")
        cls.backend = harness.Backend(SECRET, cls.service.home)
        harness.start_with_backend(cls.service, cls.backend, SECRET, 3)

    @classmethod
    def tearDownClass(cls):
        harness.stop_with_backend(cls.service, cls.backend)

    def setUp(self):
        self.backend.clear()
        self.backend.control(status=None, data=None, delay_s=0)
        self.set_ini("answer_timeout_s", 120)
        self.journal_start = len(self.service.journal())

    # ---- helpers -------------------------------------------------------------------------------

    def set_ini(self, key, value):
        self.service.sections["sitef"][key] = value
        path = os.path.join(self.service.home, "SvcKelvraSiTef.ini")
        harness.write_ini(path + ".tmp", self.service.sections)
        os.replace(path + ".tmp", path)

    def claims(self, **changes):
        c = {"secctional_code": "15", "ip_address": "127.0.0.1", "store_code": "00000001",
             "additional_parameters": "", "operator": "operador", "sale_id": 42, "company_id": 7,
             "callback_url": self.backend.url.rstrip("/")}
        c.update(changes)
        return c

    def new_journal(self):
        return self.service.journal()[self.journal_start:]

    def connect(self):
        return websockets.connect(self.service.url(), ssl=self.service.client_context(),
                                        open_timeout=WAIT, ping_interval=None, max_size=None)

    # A test whose callback runs into the back end's time limit waits longer for a message.
    message_wait = WAIT

    async def recv(self, ws, timeout=None):
        return json.loads(await asyncio.wait_for(ws.recv(), timeout or self.message_wait))

    async def start_session(self, ws, **claims):
        token = jwt.encode(self.claims(**claims), SECRET, algorithm="HS256")
        await ws.send(json.dumps({"route": "/session/start", "type": "session", "token": token}))
        while True:
            msg = await self.recv(ws)
            if msg["type"] == "message":
                continue
            self.assertEqual(msg.get("status"), "created", msg)
            return msg["session_uuid"]

    async def dialogue(self, ws, uuid, request, answers, on_message=None):
        """Sends the request and answers each prompt with the next scripted answer (a message,
        SILENT, or a callable giving one). Returns every message up to the end of the
        transaction, which the finish of the session marks."""
        answers = list(answers)
        await ws.send(json.dumps(dict(request, route="/transaction", session_uuid=uuid)))
        seen = []
        while True:
            msg = await self.recv(ws)
            seen.append(msg)
            if on_message:
                await on_message(msg)
            if msg["type"] in ("confirmation", "question", "menu", "collect"):
                self.assertTrue(answers, "no answer scripted for %s" % msg)
                answer = answers.pop(0)
                if callable(answer):
                    answer = answer(msg)
                if answer is not SILENT:
                    await ws.send(json.dumps(answer))
            if msg["type"] == "result":
                break
        self.assertEqual(answers, [], "answers left over")
        # Nothing else is read from the connection now; whatever the transaction still sends
        # arrives before the answer to the finish.
        await ws.send(json.dumps({"route": "/session/finish", "type": "session", "session_uuid": uuid}))
        while True:
            msg = await self.recv(ws)
            if msg["type"] == "session":
                return seen
            seen.append(msg)

    def run_payment(self, scenario, request, answers, claims=None, on_message=None):
        self.service.scenario(scenario)

        async def go():
            async with self.connect() as ws:
                uuid = await self.start_session(ws, **(claims or {}))
                self.uuid = uuid
                return await self.dialogue(ws, uuid, request, answers, on_message)
        return asyncio.run(go())

    def cancel_request(self, _msg=None):
        """A scripted answer: the front end's Cancel button instead of an answer to the prompt."""
        return {"route": "/transaction/cancel", "type": "cancellation", "session_uuid": self.uuid}

    def wait_for_log(self, text, before):
        """Waits until the service log holds `text` more often than the `before` times it did."""
        self.assertTrue(harness.wait_until(lambda: self.service.service_log().count(text) > before, timeout=WAIT),
                        "never logged again: %s" % text)

    def results(self, seen):
        return [m for m in seen if m["type"] == "result"]

    def prompts(self, seen):
        return [m for m in seen if m["type"] in ("confirmation", "question", "menu", "collect")]

    def finalisations(self):
        return [j for j in self.new_journal() if j.get("call") == "FinalizaFuncaoSiTefInterativo"]

    def started_document(self):
        starts = [j for j in self.new_journal() if j.get("call") == "IniciaFuncaoSiTefInterativo"]
        self.assertEqual(len(starts), 1, starts)
        return starts[0]["CupomFiscal"]

    def continua_values(self):
        return [j["Continua"] for j in self.new_journal() if j.get("call") == "ContinuaFuncaoSiTefInterativo"]

    def assert_entry(self, entry, operation, members):
        self.assertEqual(list(entry), members + ["payment_id", "company_id"])
        self.assertEqual(entry["operation"], operation)
        self.assertEqual(entry["sale_id"], 42)
        self.assertEqual(entry["company_id"], 7)
        self.assertIsInstance(entry["payment_id"], int)
        self.assertGreaterEqual(entry["payment_id"], 1000)

    def assert_common(self, entry):
        self.assertEqual(entry["gateway"], "Software Express")
        self.assertEqual(entry["establishment_code"], entry["authorization_code"])
        self.assertRegex(entry["transaction_date_time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(entry["institution"], "00004")
        self.assertTrue(entry["authorization_code"].startswith("A1"))

    def assert_posted(self, result):
        """The back end got the result once, without payment_id and company_id, with a token
        that verifies and the exact header."""
        received = self.backend.received()
        self.assertEqual(len(received), 1, received)
        got = received[0]
        self.assertTrue(got["token_valid"], got["token_error"])
        self.assertTrue(got["header_exact"])
        self.assertEqual(got["content_type"], "application/json")
        self.assertEqual(jwt.decode(got["token"], SECRET, algorithms=["HS384"]), {})
        expected = copy.deepcopy(result)
        for entry in expected["transaction_data"][:1]:
            del entry["payment_id"], entry["company_id"]
        self.assertEqual(got["body"], {"type": "result", "status": "approved",
                                       "message": "Transação TEF concluída com sucesso.",
                                       "transaction_data": expected["transaction_data"]})

    def assert_confirmed(self, confirma):
        document = self.started_document()
        self.assertEqual([(f["Confirma"], f["CupomFiscal"]) for f in self.finalisations()], [(confirma, document)])

    def assert_canceled(self, seen):
        self.assertEqual(self.results(seen)[-1], {"type": "result", "status": "canceled",
                                                  "message": "Transação TEF não realizada."})
        self.assertEqual(self.finalisations(), [])

    # ---- payments ------------------------------------------------------------------------------

    def test_credit_approved(self):
        scenario = {"functions": {"*": {"steps": [
            {"cmd": 21, "text": "1:Magnetico/Chip;2:Digitado;", "expect": "1"},
            {"cmd": 3, "text": "Insira ou passe o cartão"},
            {"cmd": 23, "repeat": 2, "delay_ms": 20},
            {"cmd": 4, "text": "Forma de pagamento"},
            {"cmd": 21, "text": "1:A Vista;2:Parcelado;", "expect": "1"},
            {"cmd": 14},
            {"cmd": 20, "text": "Confirma o valor?", "expect": "0"},
            {"cmd": 30, "field": 601, "min": 0, "max": 11, "text": "CPF do cliente", "expect": "12345678909"},
            {"cmd": 3, "text": "Aguarde, transação em andamento..."},
        ] + result_steps("credit-approved.json")}}}
        seen = self.run_payment(scenario, {"type": "transaction", "operation": 3, "payer_name": "Maria José",
                                           "transaction_value": 12.5, "number_of_installments": 1},
                                [question("Sim"), typed("12345678909")])

        # The two automatic menu answers sent nothing; the rest came as the library scripted it.
        self.assertEqual([m["type"] for m in self.prompts(seen)], ["question", "collect"])
        self.assertIn({"type": "message", "message": "Insira ou passe o cartão", "options": [],
                       "can_cancel": False}, seen)
        self.assertIn({"type": "can_cancel", "can_cancel": True}, seen)
        self.assertEqual(self.prompts(seen)[0], {"type": "question", "message": "Confirma o valor?",
                                                 "options": ["Sim", "Não"], "can_cancel": False})
        self.assertEqual(list(self.prompts(seen)[1].items()), [
            ("type", "collect"), ("title", "CPF do cliente"), ("minimum_size", 0), ("maximum_size", 11),
            ("field_type", 601), ("field_operation", "string"), ("can_cancel", False), ("back_menu", False),
            ("typed", True)])

        results = self.results(seen)
        self.assertEqual(len(results), 1, results)
        result = results[0]
        self.assertEqual(list(result), ["type", "status", "message", "transaction_data"])
        self.assertEqual(result["status"], "approved")
        self.assertEqual(result["message"], "Transação TEF concluída com sucesso.")
        self.assertEqual(len(result["transaction_data"]), 1)
        entry = result["transaction_data"][0]
        self.assert_entry(entry, "credit", ENTRY_MEMBERS)
        self.assert_common(entry)
        self.assertEqual(entry["card_number"], "411111******1111")
        self.assertEqual(entry["operator"], "REDE")
        self.assertEqual(entry["payer_name"], "Maria José")
        self.assertEqual(entry["payment_method_code"], "0200")
        self.assertEqual(entry["payment_method_description"], "Crédito à vista")
        self.assertEqual(entry["hash"], "9F3A61C2E07B4D18")
        self.assertEqual(entry["transaction_value"], 12.5)
        self.assertIsInstance(entry["number_of_installments"], int)
        self.assertEqual([c["copy_number"] for c in entry["receipt"]], [1, 2])
        self.assertIn("       VIA CLIENTE", entry["receipt"][0]["data"])
        self.assertIn("    VIA ESTABELECIMENTO", entry["receipt"][1]["data"])
        self.assert_posted(result)
        self.assert_confirmed(1)

    def test_debit_through_menu_and_fields(self):
        seen = self.run_payment("debit-menu.json", {"type": "transaction", "operation": 2, "payer_name": "Ana",
                                                    "transaction_value": "7,30"},
                                [menu(" 2:cartao de debito "), typed("5274070000000016"), typed("1229"),
                                 typed("123")])
        prompts = self.prompts(seen)
        self.assertEqual(prompts[0], {"type": "menu", "title": "Selecione a forma de pagamento",
                                      "options": ["1:Cheque", "2:Cartao de Debito", "3:Cartao de Credito"],
                                      "can_cancel": False, "back_menu": False})
        self.assertEqual([(p["field_type"], p["field_operation"], p["minimum_size"], p["maximum_size"])
                          for p in prompts[1:]],
                         [(512, "string", 13, 19), (513, "string", 4, 4), (514, "segurança", 3, 4)])
        result, = self.results(seen)
        self.assertEqual(result["status"], "approved")
        entry = result["transaction_data"][0]
        self.assert_entry(entry, "debit", ENTRY_MEMBERS)
        self.assertEqual(entry["card_number"], "527407******0016")
        self.assertEqual(entry["transaction_value"], 7.3)
        self.assert_posted(result)
        self.assert_confirmed(1)

    def test_pix_with_qrcode(self):
        seen = self.run_payment("pix-qrcode.json", {"type": "transaction", "operation": 122, "payer_name": "Rui",
                                                    "transaction_value": 30}, [])
        qr = [m for m in seen if m["type"] == "qrcode"]
        self.assertEqual(qr, [{"type": "qrcode", "data": steps_of("pix-qrcode.json")[1]["text"]}])
        result, = self.results(seen)
        self.assertEqual(result["status"], "approved")
        entry = result["transaction_data"][0]
        self.assert_entry(entry, "pix", ["sale_id", "operation", "operator"] + COMMON_MEMBERS)
        self.assert_common(entry)
        self.assertEqual(entry["transaction_value"], 30)
        self.assert_posted(result)
        self.assert_confirmed(1)

    def test_decline(self):
        scenario = {"functions": {"*": {"steps": [{"cmd": 3, "text": "Aguarde, transação em andamento..."},
                                                  {"result": 5}]}}}
        seen = self.run_payment(scenario, {"type": "transaction", "operation": 3, "payer_name": "Ana",
                                           "transaction_value": 10}, [ACK])
        self.assertEqual(self.prompts(seen), [{"type": "confirmation", "message": "Negada pelo autorizador (5)",
                                               "options": [], "can_cancel": False}])
        self.assertEqual(len(self.results(seen)), 1)
        self.assert_canceled(seen)
        self.assertEqual(self.backend.received(), [])

    # ---- operator cancels ----------------------------------------------------------------------

    def test_cancel_question_sim_cancels_at_once(self):
        for name, answers in (
                ("menu", [menu(""), question("Sim"), ACK]),
                ("collect", [menu("2:Cartao de Debito"), not_typed(), question("Sim"), ACK])):
            with self.subTest(name):
                self.journal_start = len(self.service.journal())
                seen = self.run_payment("debit-menu.json", {"type": "transaction", "operation": 2,
                                                            "payer_name": "Ana", "transaction_value": 5}, answers)
                self.assertIn(CANCEL_QUESTION, self.prompts(seen))
                self.assertEqual(self.prompts(seen)[-1]["message"], "Operação cancelada pelo operador")
                # The prompt that was cancelled is answered with a cancel, not with a step further.
                self.assertEqual(self.continua_values()[-1], -1)
                self.assert_canceled(seen)
                self.assertEqual(self.backend.received(), [])

    def test_cancel_question_nao_goes_on(self):
        seen = self.run_payment("debit-menu.json", {"type": "transaction", "operation": 2, "payer_name": "Ana",
                                                    "transaction_value": 5},
                                [menu("", back=True), question("Não"), menu("2:Cartao de Debito"),
                                 typed("5274070000000016"), typed("1229"), typed("123")])
        prompts = self.prompts(seen)
        self.assertEqual([p["type"] for p in prompts[:3]], ["menu", "question", "menu"])
        self.assertEqual(prompts[1], CANCEL_QUESTION)
        # Back to the menu (Continua 1), then on as if nothing had happened.
        self.assertIn(1, self.continua_values())
        result, = self.results(seen)
        self.assertEqual(result["status"], "approved")
        self.assert_confirmed(1)

    def test_cancel_question_nao_puts_the_same_prompt_again(self):
        debit = steps_of("debit-menu.json")
        polls = [{"cmd": 23, "repeat": 2, "delay_ms": 20}]
        card = [typed("5274070000000016"), typed("1229"), typed("123")]
        for name, steps, answers in (
                ("menu, empty answer", debit, [menu(""), question("Não"), menu("2:Cartao de Debito")] + card),
                # Cancelling is allowed once the library has polled.
                ("menu, cancel request", polls + debit,
                 [self.cancel_request, question("Não"), menu("2:Cartao de Debito")] + card),
                ("collect", debit, [menu("2:Cartao de Debito"), not_typed(), question("Não")] + card)):
            with self.subTest(name):
                self.journal_start = len(self.service.journal())
                self.backend.clear()
                seen = self.run_payment({"functions": {"*": {"steps": steps}}},
                                        {"type": "transaction", "operation": 2, "payer_name": "Ana",
                                         "transaction_value": 5}, answers)
                prompts = self.prompts(seen)
                asked = prompts.index(CANCEL_QUESTION)
                self.assertEqual(prompts[asked + 1], prompts[asked - 1])
                # The library never heard of the withdrawn cancel: no -1, and no going back either.
                self.assertEqual(set(self.continua_values()), {0})
                result, = self.results(seen)
                self.assertEqual(result["status"], "approved")
                self.assert_confirmed(1)

    def test_menu_answered_by_code_or_with_an_unknown_option(self):
        seen = self.run_payment("debit-menu.json", {"type": "transaction", "operation": 2, "payer_name": "Ana",
                                                    "transaction_value": 5},
                                [menu(" 9:Outro "), menu("2"), typed("5274070000000016"), typed("1229"),
                                 typed("123")])
        error = {"type": "error", "message": "Opção inválida: 9:Outro"}
        self.assertIn(error, seen)
        menus = [i for i, m in enumerate(seen) if m["type"] == "menu"]
        self.assertEqual(len(menus), 2)
        self.assertEqual(seen[menus[0]], seen[menus[1]])
        self.assertTrue(menus[0] < seen.index(error) < menus[1])
        # The library got the chosen code once, for its menu step, and nothing else for it.
        answers = [(j["Continua"], j["answer"]) for j in self.new_journal()
                   if j.get("call") == "ContinuaFuncaoSiTefInterativo" and j.get("step") == 1]
        self.assertEqual(answers, [(0, "2")])
        result, = self.results(seen)
        self.assertEqual(result["status"], "approved")
        self.assert_confirmed(1)

    def test_can_cancel_ends_false_before_the_result(self):
        waiting = [{"cmd": 3, "text": "Insira ou passe o cartão"}, {"cmd": 23, "repeat": 3, "delay_ms": 20}]
        for name, steps, answers, status in (
                ("approved", waiting + result_steps("credit-approved.json"), [], "approved"),
                ("declined", waiting + [{"result": 5}], [ACK], "canceled"),
                ("cancelled at a prompt",
                 waiting + [{"cmd": 30, "field": 512, "min": 13, "max": 19, "text": "Forneca o numero do cartao"}]
                 + result_steps("credit-approved.json"), [self.cancel_request, question("Sim"), ACK], "canceled")):
            with self.subTest(name):
                self.journal_start = len(self.service.journal())
                self.backend.clear()
                seen = self.run_payment({"functions": {"*": {"steps": steps}}},
                                        {"type": "transaction", "operation": 3, "payer_name": "Ana",
                                         "transaction_value": 5}, answers)
                flags = [(i, m["can_cancel"]) for i, m in enumerate(seen) if m["type"] == "can_cancel"]
                self.assertIn(True, [f for _, f in flags])
                last, value = flags[-1]
                self.assertFalse(value, seen)
                self.assertLess(last, seen.index(self.results(seen)[0]))
                self.assertEqual(self.results(seen)[-1]["status"], status)

    def test_cancel_after_approval_undoes_at_once(self):
        # The cancel comes from another connection while the operator still has a question open;
        # the library then approves without another poll.
        scenario = {"functions": {"*": {"steps": [
            {"cmd": 3, "text": "Insira ou passe o cartão"},
            {"cmd": 23, "repeat": 2, "delay_ms": 20},
            {"cmd": 20, "text": "Confirma o valor?"},
        ] + result_steps("credit-approved.json")}}}
        self.service.scenario(scenario)

        async def go():
            async with self.connect() as ws, self.connect() as other:
                uuid = await self.start_session(ws)
                other_uuid = await self.start_session(other)

                async def on_message(msg):
                    if msg["type"] == "question":
                        taken = "Setou no cancelamento = true"
                        before = self.service.service_log().count(taken)
                        await other.send(json.dumps({"route": "/transaction/cancel", "type": "cancellation",
                                                     "session_uuid": other_uuid}))
                        await asyncio.get_running_loop().run_in_executor(None, self.wait_for_log, taken, before)
                return await self.dialogue(ws, uuid, {"type": "transaction", "operation": 3, "payer_name": "Ana",
                                                      "transaction_value": 5}, [question("Sim"), ACK], on_message)
        seen = asyncio.run(go())
        document = self.started_document()
        self.assertEqual([(f["Confirma"], f["CupomFiscal"]) for f in self.finalisations()], [(0, document)])
        self.assertEqual([j for j in self.new_journal() if j.get("event") == "auto_undo"], [])
        self.assertEqual(self.backend.received(), [])
        self.assertIn(NOT_DONE, self.prompts(seen))
        self.assertEqual(self.results(seen), [
            {"type": "result", "status": "unauthorized",
             "message": "Transação TEF não realizada. A transação aprovada foi desfeita."},
            {"type": "result", "status": "canceled", "message": "Transação TEF não realizada."}])
        self.assertIn("Cancelamento pedido após a aprovação: transação desfeita. Documento: " + document,
                      self.service.service_log())

    def test_an_answer_that_cannot_be_read_cancels_the_function(self):
        no_back_menu = {"route": "/transaction", "type": "menu", "response": ""}
        seen = self.run_payment("debit-menu.json", {"type": "transaction", "operation": 2, "payer_name": "Ana",
                                                    "transaction_value": 5}, [no_back_menu])
        error = {"type": "error", "message": "Campo back_menu nao encontrado."}
        self.assertIn(error, seen)
        self.assertLess(seen.index(error), seen.index(self.results(seen)[0]))
        self.assertEqual(self.results(seen), [{"type": "result", "status": "canceled",
                                               "message": "Transação TEF não realizada."}])
        calls = [j for j in self.new_journal() if j.get("call") == "ContinuaFuncaoSiTefInterativo"]
        self.assertEqual((calls[-1]["Continua"], calls[-1]["step"], calls[-1]["result"]), (-1, 1, -2))
        self.assertEqual(self.finalisations(), [])

    def test_client_gone_at_a_prompt_cancels_the_function(self):
        self.service.scenario("debit-menu.json")

        async def go():
            async with self.connect() as ws:
                uuid = await self.start_session(ws)
                await ws.send(json.dumps({"route": "/transaction", "type": "transaction", "operation": 2,
                                          "payer_name": "Ana", "transaction_value": 5, "session_uuid": uuid}))
                while (await self.recv(ws))["type"] != "menu":
                    pass
        asyncio.run(go())

        def cancelled():
            return [j for j in self.new_journal()
                    if j.get("call") == "ContinuaFuncaoSiTefInterativo" and j["Continua"] == -1]
        # Long before the answer time limit (120 s) runs out.
        self.assertTrue(harness.wait_until(cancelled, timeout=WAIT), self.new_journal())
        self.assertEqual(cancelled()[0]["step"], 1)
        self.assertEqual(cancelled()[-1]["result"], -2)

        # The payment's request ends as well: the TEF component is free for the next session.
        async def start_when_free():
            async with self.connect() as ws:
                await self.start_session_when_free(ws)
        asyncio.run(start_when_free())

    def test_cancel_through_collect_then_interruption_poll(self):
        scenario = {"functions": {"*": {"steps": [
            {"cmd": 3, "text": "Insira ou passe o cartão"},
            {"cmd": 23, "repeat": 2, "delay_ms": 20},
            {"cmd": 30, "field": 512, "min": 13, "max": 19, "text": "Forneca o numero do cartao"},
            {"cmd": 23, "repeat": 10, "delay_ms": 50},
        ] + result_steps("credit-approved.json")}}}
        uuid_box = {}

        def cancel_route(_msg):
            return {"route": "/transaction/cancel", "type": "cancellation", "session_uuid": uuid_box["uuid"]}

        self.service.scenario(scenario)

        async def go():
            async with self.connect() as ws:
                uuid_box["uuid"] = await self.start_session(ws)
                return await self.dialogue(ws, uuid_box["uuid"], {"type": "transaction", "operation": 3,
                                                                  "payer_name": "Ana", "transaction_value": 5},
                                           [not_typed(), cancel_route, ACK])
        seen = asyncio.run(go())
        self.assertEqual(self.prompts(seen)[1], CANCEL_QUESTION)
        calls = [j for j in self.new_journal() if j.get("call") == "ContinuaFuncaoSiTefInterativo"]
        cancel = [c for c in calls if c["Continua"] == -1]
        self.assertEqual(len(cancel), 1)
        # The cancel went to the poll that followed the field, not to the field itself.
        self.assertEqual(cancel[0]["step"], 3)
        self.assertIn("Entrou no cancelamento.", self.service.service_log())
        self.assert_canceled(seen)

    def test_transaction_cancel_from_another_connection(self):
        scenario = load_scenario("operator-cancel.json")
        scenario["functions"]["*"]["steps"][1]["repeat"] = 100
        self.service.scenario(scenario)

        async def go():
            async with self.connect() as ws, self.connect() as other:
                uuid = await self.start_session(ws)
                other_uuid = await self.start_session(other)
                cancel_sent = asyncio.Event()

                async def on_message(msg):
                    if msg == {"type": "can_cancel", "can_cancel": True} and not cancel_sent.is_set():
                        cancel_sent.set()
                        await other.send(json.dumps({"route": "/transaction/cancel", "type": "cancellation",
                                                     "session_uuid": other_uuid}))
                seen = await self.dialogue(ws, uuid, {"type": "transaction", "operation": 3, "payer_name": "Ana",
                                                      "transaction_value": 5}, [ACK], on_message)
                self.assertTrue(cancel_sent.is_set())
                return seen
        seen = asyncio.run(go())
        self.assertEqual(self.prompts(seen), [{"type": "confirmation", "message": "Operação cancelada pelo operador",
                                               "options": [], "can_cancel": False}])
        self.assertIn(-1, self.continua_values())
        # Far fewer than the 100 polls the library would have made.
        polls = [c for c in self.new_journal() if c.get("call") == "ContinuaFuncaoSiTefInterativo"]
        self.assertLess(len(polls), 60)
        self.assertIn("Setou no cancelamento = true", self.service.service_log())
        self.assert_canceled(seen)

    def test_answer_timeout_cancels(self):
        self.set_ini("answer_timeout_s", 1)
        before = self.service.service_log().count("GetClientResponse: timeout aguardando resposta do cliente.")
        seen = self.run_payment("debit-menu.json", {"type": "transaction", "operation": 2, "payer_name": "Ana",
                                                    "transaction_value": 5}, [SILENT, SILENT, SILENT])
        self.assertEqual([p["type"] for p in self.prompts(seen)], ["menu", "question", "confirmation"])
        self.assertEqual(self.prompts(seen)[1], CANCEL_QUESTION)
        after = self.service.service_log().count("GetClientResponse: timeout aguardando resposta do cliente.")
        self.assertEqual(after - before, 3)
        self.assertEqual(self.continua_values()[-1], -1)
        self.assert_canceled(seen)

    # ---- stale answers and front ends that leave ------------------------------------------------

    def send_at_once(self, ws, *messages):
        """Writes the messages in one write, so that they reach the service together (a
        double-click, or a request sent with an answer)."""
        ws.transport.write(b"".join(harness.client_frame(1, json.dumps(m).encode()) for m in messages))

    def polls_after(self, step, count):
        """Waits until the library has been polled `count` more times at `step` (each poll reads
        what has arrived by then)."""
        def polled():
            return [j for j in self.service.journal()
                    if j.get("call") == "ContinuaFuncaoSiTefInterativo" and j["step"] == step]
        before = len(polled())
        self.assertTrue(harness.wait_until(lambda: len(polled()) >= before + count, timeout=WAIT),
                        "the library was not polled again")

    def answers_to(self, steps):
        """The answers the library got for the given steps, in order."""
        return [j["answer"] for j in self.new_journal()
                if j.get("call") == "ContinuaFuncaoSiTefInterativo" and j["step"] in steps]

    async def start_session_when_free(self, ws):
        """A session start, repeated while the TEF component still ends an earlier transaction."""
        deadline = asyncio.get_running_loop().time() + WAIT
        while True:
            token = jwt.encode(self.claims(), SECRET, algorithm="HS256")
            await ws.send(json.dumps({"route": "/session/start", "type": "session", "token": token}))
            msg = await self.recv(ws)
            while msg["type"] == "message":
                msg = await self.recv(ws)
            if msg.get("status") == "created" or asyncio.get_running_loop().time() > deadline:
                self.assertEqual(msg.get("status"), "created", msg)
                return msg["session_uuid"]
            await asyncio.sleep(0.1)

    def assert_next_payment_waits_for_its_own_answer(self):
        """A payment on a new connection whose first prompt is a question: only the answer sent
        to it answers it."""
        self.journal_start = len(self.service.journal())
        self.backend.clear()
        self.service.scenario({"functions": {"*": {"steps": [
            {"cmd": 20, "text": "Confirma o pagamento de R$ 1,00?", "expect": "0"},
            {"cmd": 3, "text": "Aguarde, transação em andamento..."},
        ] + result_steps("credit-approved.json")}}})

        async def go():
            async with self.connect() as ws:
                uuid = await self.start_session_when_free(ws)
                return await self.dialogue(ws, uuid, {"type": "transaction", "operation": 3, "payer_name": "Ana",
                                                      "transaction_value": 1}, [question("Sim")])
        seen = asyncio.run(go())
        self.assertEqual(self.prompts(seen), [{"type": "question", "message": "Confirma o pagamento de R$ 1,00?",
                                               "options": ["Sim", "Não"], "can_cancel": False}])
        self.assertEqual(self.answers_to([0]), ["0"])
        self.assertEqual([r["status"] for r in self.results(seen)], ["approved"], seen)
        self.assert_confirmed(1)

    def test_requests_during_a_pix_payment_answer_no_later_prompt(self):
        scenario = load_scenario("pix-qrcode.json")
        steps = scenario["functions"]["*"]["steps"]
        self.assertEqual(steps[3]["cmd"], 23)
        steps[3] = {"cmd": 23, "repeat": 60, "delay_ms": 50}
        self.service.scenario(scenario)
        log_before = self.service.service_log()

        async def go():
            async with self.connect() as ws:
                uuid = await self.start_session(ws)

                async def on_message(msg):
                    if msg["type"] == "qrcode":
                        # The operator looks at the pinpad and clicks Pay a second time.
                        await ws.send(json.dumps({"route": "/pinpad/status", "type": "status", "session_uuid": uuid}))
                        await ws.send(json.dumps({"route": "/transaction", "type": "transaction", "operation": 3,
                                                  "payer_name": "Rui", "transaction_value": 1,
                                                  "session_uuid": uuid}))
                        await asyncio.get_running_loop().run_in_executor(None, self.polls_after, 3, 3)
                return await self.dialogue(ws, uuid, {"type": "transaction", "operation": 122, "payer_name": "Rui",
                                                      "transaction_value": 30}, [], on_message)
        seen = asyncio.run(go())
        self.assertEqual([r["status"] for r in self.results(seen)], ["approved"])
        self.assertNotIn("status", [m["type"] for m in seen])
        self.assertEqual(len([j for j in self.new_journal() if j.get("call") == "IniciaFuncaoSiTefInterativo"]), 1)
        self.assert_next_payment_waits_for_its_own_answer()
        log = self.service.service_log()[len(log_before):]
        self.assertIn('Mensagem descartada durante a transação: rota "/pinpad/status", tipo "status".', log)
        self.assertIn('Mensagem descartada durante a transação: rota "/transaction", tipo "transaction".', log)

    def test_a_repeated_answer_does_not_answer_the_next_prompt(self):
        for poll in ([], [{"cmd": 23, "repeat": 3, "delay_ms": 20}]):
            with self.subTest(poll_between=bool(poll)):
                self.journal_start = len(self.service.journal())
                self.backend.clear()
                second = 1 + len(poll)
                self.service.scenario({"functions": {"*": {"steps": [
                    {"cmd": 20, "text": "Confirma o valor?", "expect": "0"},
                ] + poll + [
                    {"cmd": 20, "text": "Confirma o pagamento?", "expect": "1"},
                    {"cmd": 3, "text": "Aguarde, transação em andamento..."},
                ] + result_steps("credit-approved.json")}}})

                async def go():
                    async with self.connect() as ws:
                        uuid = await self.start_session(ws)

                        def double_click(_msg):
                            self.send_at_once(ws, question("Sim"), question("Sim"))
                            return SILENT
                        return await self.dialogue(ws, uuid, {"type": "transaction", "operation": 3,
                                                              "payer_name": "Ana", "transaction_value": 1},
                                                   [double_click, question("Não")])
                seen = asyncio.run(go())
                self.assertEqual([p["message"] for p in self.prompts(seen)], ["Confirma o valor?", "Confirma o pagamento?"])
                self.assertEqual(self.answers_to([0, second]), ["0", "1"])
                self.assertEqual([r["status"] for r in self.results(seen)], ["approved"], seen)
                self.assertIn('Mensagem descartada durante a transação: rota "/transaction", tipo "question".',
                              self.service.service_log())

    def test_a_stray_message_then_a_timeout_leaves_nothing_for_the_next_payment(self):
        self.set_ini("answer_timeout_s", 1)
        self.service.scenario({"functions": {"*": {"steps": [
            {"cmd": 3, "text": "Insira ou passe o cartão"},
            {"cmd": 23, "repeat": 10, "delay_ms": 50},
            {"cmd": 20, "text": "Confirma o valor?", "expect": "0"},
        ] + result_steps("credit-approved.json")}}})
        timeouts = self.service.service_log().count("GetClientResponse: timeout aguardando resposta do cliente.")

        async def go():
            async with self.connect() as ws:
                uuid = await self.start_session(ws)
                sent = asyncio.Event()

                async def on_message(msg):
                    if msg == {"type": "can_cancel", "can_cancel": True} and not sent.is_set():
                        sent.set()
                        await ws.send(json.dumps({"route": "/pinpad/status", "type": "status", "session_uuid": uuid}))
                        await asyncio.get_running_loop().run_in_executor(None, self.polls_after, 1, 2)
                return await self.dialogue(ws, uuid, {"type": "transaction", "operation": 3, "payer_name": "Ana",
                                                      "transaction_value": 1}, [SILENT, ACK], on_message)
        seen = asyncio.run(go())
        self.assertEqual(self.service.service_log().count("GetClientResponse: timeout aguardando resposta do cliente."),
                         timeouts + 1)
        self.assert_canceled(seen)
        self.set_ini("answer_timeout_s", 120)
        self.assert_next_payment_waits_for_its_own_answer()

    def test_a_front_end_leaving_while_the_library_waits_interrupts_the_function(self):
        scenario = {"functions": {"*": {"steps": [
            {"cmd": 3, "text": "Insira ou passe o cartão"},
            {"cmd": 23, "repeat": 100, "delay_ms": 50},
        ] + result_steps("credit-approved.json")}}}

        async def close_frame(ws, _uuid):
            await ws.close()

        async def close_frame_after_pinpad_status(ws, uuid):
            await ws.send(json.dumps({"route": "/pinpad/status", "type": "status", "session_uuid": uuid}))
            await asyncio.get_running_loop().run_in_executor(None, self.polls_after, 1, 2)
            await ws.close()

        async def dropped(ws, _uuid):
            ws.transport.abort()

        for name, leave in (("close frame", close_frame),
                            ("close frame after a pinpad status", close_frame_after_pinpad_status),
                            ("dropped connection", dropped)):
            with self.subTest(name):
                self.journal_start = len(self.service.journal())
                self.backend.clear()
                self.service.scenario(scenario)

                async def go():
                    async with self.connect() as ws:
                        uuid = await self.start_session(ws)
                        await ws.send(json.dumps({"route": "/transaction", "type": "transaction", "operation": 3,
                                                  "payer_name": "Ana", "transaction_value": 5, "session_uuid": uuid}))
                        while await self.recv(ws) != {"type": "can_cancel", "can_cancel": True}:
                            pass
                        await leave(ws, uuid)
                try:
                    asyncio.run(go())
                except websockets.exceptions.ConnectionClosed:
                    pass  # the dropped connection cannot close its WebSocket

                def ended():
                    return [j for j in self.new_journal()
                            if (j.get("call") == "ContinuaFuncaoSiTefInterativo" and j["Continua"] == -1)
                            or j.get("call") in ("FinalizaFuncaoSiTefInterativo", "FinalizaTransacaoSiTefInterativo")]
                self.assertTrue(harness.wait_until(ended, timeout=WAIT), self.new_journal())
                interrupted = ended()[0]
                self.assertEqual((interrupted["call"], interrupted.get("Continua"), interrupted.get("step")),
                                 ("ContinuaFuncaoSiTefInterativo", -1, 1), interrupted)
                self.assertEqual([f for f in self.finalisations() if f["Confirma"] == 1], [])
                self.assertEqual(self.backend.received(), [])
                self.assert_next_payment_waits_for_its_own_answer()

    # ---- the back end --------------------------------------------------------------------------

    def test_backend_refusal_undoes_the_payment(self):
        self.backend.control(status=422, message="Venda não encontrada")
        seen = self.run_payment("credit-approved.json", {"type": "transaction", "operation": 3,
                                                         "payer_name": "Ana", "transaction_value": 5}, [ACK])
        self.assertEqual(self.prompts(seen), [NOT_DONE])
        result, = self.results(seen)
        self.assertEqual(list(result), ["type", "transaction_data", "status", "message"])
        self.assertEqual(result["status"], "canceled")
        self.assertEqual(result["message"], "Ocorreu um erro durante o processo, a transação TEF não será confirmada.")
        self.assertEqual(result["transaction_data"][0]["payment_id"], 0)
        self.assertEqual(result["transaction_data"][0]["company_id"], 7)
        self.assertNotIn("error", [m["type"] for m in seen])
        self.assertEqual(len(self.backend.received()), 1)
        self.assertIn("Erro ao registrar transação na API: Code: 422 - Message: Venda não encontrada",
                      self.service.service_log())
        self.assert_confirmed(0)

    def records_left(self):
        folder = os.path.join(self.service.home, "TEF", "Pagamentos")
        return sorted(n for n in os.listdir(folder) if n.startswith("pagamento_"))

    def test_accepted_answer_with_an_unreadable_id_is_still_an_acceptance(self):
        # The back end holds the payment whatever its `data` says: confirmed once, the approved
        # result reaches the front end with the id as the back end wrote it, nothing left open.
        for data, shown in ((3000000000, "3000000000"), ("abc", "abc")):
            with self.subTest(data=data):
                self.journal_start = len(self.service.journal())
                self.backend.clear()
                self.backend.control(data=data)
                seen = self.run_payment("credit-approved.json", {"type": "transaction", "operation": 3,
                                                                 "payer_name": "Ana", "transaction_value": 5}, [])
                self.assertNotIn("error", [m["type"] for m in seen], seen)
                result, = self.results(seen)
                self.assertEqual(result["status"], "approved", result)
                self.assertEqual(result["transaction_data"][0]["payment_id"], shown)
                self.assertEqual(result["transaction_data"][0]["company_id"], 7)
                self.assert_confirmed(1)
                self.assertEqual(len(self.backend.received()), 1)
                self.assertEqual(self.records_left(), [])
                self.assertIn("Identificador de pagamento ilegível na resposta da API (data: %s)" % shown,
                              self.service.service_log())

    def test_silent_backend_is_told_of_the_undo_once_it_answers_again(self):
        # The callback reaches the back end, which records it but answers after the time limit: the
        # payment is undone, and the back end learns of it before the next function.
        self.backend.control(delay_s=75)
        self.message_wait = 90
        seen = self.run_payment("credit-approved.json", {"type": "transaction", "operation": 3,
                                                         "payer_name": "Ana", "transaction_value": 5}, [ACK])
        result, = self.results(seen)
        self.assertEqual(result["status"], "canceled")
        self.assert_confirmed(0)
        self.assertEqual(len(self.records_left()), 1)
        callback = self.backend.received()[0]["body"]["transaction_data"][0]
        key = (callback["nsu_code"], callback["transaction_date_time"])
        payments = {(p["nsu_code"], p["transaction_date_time"]): p for p in self.backend.payments()}
        self.assertFalse(payments[key]["undone"])
        self.assertEqual(self.backend.notices(), [])

        self.backend.control(delay_s=0)
        self.journal_start = len(self.service.journal())
        seen = self.run_payment("credit-approved.json", {"type": "transaction", "operation": 3,
                                                         "payer_name": "Ana", "transaction_value": 5}, [])
        self.assertEqual(self.results(seen)[0]["status"], "approved")
        self.assertIn({"type": "message", "message": "Aguardando a conclusão de pagamentos pendentes...",
                       "options": [], "can_cancel": False}, seen)
        notice, = self.backend.notices()
        self.assertTrue(notice["token_valid"], notice["token_error"])
        self.assertEqual(notice["body"], {"type": "undo", "sale_id": 42, "operation": "credit",
                                          "nsu_code": key[0], "transaction_date_time": key[1],
                                          "transaction_value": callback["transaction_value"]})
        payments = {(p["nsu_code"], p["transaction_date_time"]): p for p in self.backend.payments()}
        self.assertTrue(payments[key]["undone"])
        self.assertEqual(self.records_left(), [])

    def test_a_session_start_during_another_front_ends_callback_waits_for_it(self):
        # The callback may take its whole time limit; another front end is told it waits, and is
        # served once the payment is settled, instead of being refused.
        self.backend.control(delay_s=3)
        self.service.scenario("credit-approved.json")

        async def go():
            async with self.connect() as a, self.connect() as b:
                uuid = await self.start_session(a)
                await a.send(json.dumps({"route": "/transaction", "type": "transaction", "operation": 3,
                                         "payer_name": "Ana", "transaction_value": 5, "session_uuid": uuid}))
                while not self.backend.received():
                    await asyncio.sleep(0.05)
                token = jwt.encode(self.claims(), SECRET, algorithm="HS256")
                await b.send(json.dumps({"route": "/session/start", "type": "session", "token": token}))
                first = await self.recv(b)
                reply = first
                while reply["type"] == "message":
                    reply = await self.recv(b)
                a_seen = [await self.recv(a)]
                while a_seen[-1]["type"] != "result":
                    a_seen.append(await self.recv(a))
                return first, reply, a_seen
        first, reply, a_seen = asyncio.run(go())
        self.assertEqual(first, {"type": "message", "message": "Aguardando a conclusão de pagamentos pendentes...",
                                 "options": [], "can_cancel": False})
        self.assertEqual(reply["status"], "created", reply)
        self.assertEqual(a_seen[-1]["status"], "approved")
        self.assert_confirmed(1)

    def test_backend_unreachable(self):
        closed = "https://127.0.0.1:%d" % harness.free_port()
        seen = self.run_payment("credit-approved.json", {"type": "transaction", "operation": 3,
                                                         "payer_name": "Ana", "transaction_value": 5}, [ACK],
                                claims={"callback_url": closed})
        errors = [m for m in seen if m["type"] == "error"]
        self.assertEqual(len(errors), 1)
        self.assertTrue(errors[0]["message"].startswith("Erro ao registrar transação: Request Error "), errors)
        self.assertLess(seen.index(errors[0]), seen.index(self.results(seen)[0]))
        result, = self.results(seen)
        self.assertEqual(result["status"], "canceled")
        self.assertEqual(result["transaction_data"][0]["payment_id"], 0)
        self.assertIn("Erro ao registrar transação na API: Request Error ", self.service.service_log())
        self.assert_confirmed(0)
        # Without an answer the service cannot know whether the back end recorded the payment: the
        # record waits to tell it of the undo. This one's address never answers; it goes, so that
        # later tests do not meet it.
        left, = self.records_left()
        folder = os.path.join(self.service.home, "TEF", "Pagamentos")
        with open(os.path.join(folder, left)) as f:
            self.assertEqual(json.load(f)["stage"], "undone")
        os.remove(os.path.join(folder, left))

    # ---- cancellation and reprint --------------------------------------------------------------

    def test_cancellation_of_an_earlier_payment(self):
        scenario = load_scenario("cancellation.json")
        expect = {146: "12,50", 515: "26112025", 516: "000123"}
        for step in scenario["functions"]["*"]["steps"]:
            if step.get("cmd") in (30, 34) and step.get("field") in expect:
                step["expect"] = expect[step["field"]]
        seen = self.run_payment(scenario, {"type": "cancellation", "operation": 200, "cancellation_nsu": "000123",
                                           "transaction_date": "2025-11-26 11:48:41", "transaction_value": 12.5,
                                           "sale_id": 42}, [])
        self.assertEqual(self.prompts(seen), [])
        result, = self.results(seen)
        self.assertEqual(result["status"], "approved")
        entry = result["transaction_data"][0]
        self.assert_entry(entry, "cancellation", ["sale_id", "operation", "operator", "canceled_nsu"] + COMMON_MEMBERS)
        self.assertEqual(entry["operator"], "REDE")
        self.assertEqual(entry["canceled_nsu"], "000123")
        self.assert_common(entry)
        self.assert_posted(result)
        self.assert_confirmed(1)

    def test_cancellation_payer_name(self):
        # The payment request before the cancellation was paid by someone else: a cancellation
        # that names its payer reports that name; one that does not reports the payer of the last
        # payment request of the process, whoever paid the cancelled payment.
        self.run_payment("credit-approved.json", {"type": "transaction", "operation": 3, "payer_name": "Zeca",
                                                  "transaction_value": 5}, [])
        cancellation = {"type": "cancellation", "operation": 200, "cancellation_nsu": "000019",
                        "transaction_date": "2025-11-26 11:48:41", "transaction_value": 12.5}
        for label, extra, payer in (("named", {"payer_name": "Ana"}, "Ana"), ("not named", {}, "Zeca")):
            with self.subTest(label):
                self.backend.clear()
                seen = self.run_payment("cancellation.json", dict(cancellation, **extra), [])
                result, = self.results(seen)
                self.assertEqual(result["status"], "approved", seen)
                self.assertEqual(result["transaction_data"][0]["payer_name"], payer)
                body, = [r["body"] for r in self.backend.received()]
                self.assertEqual(body["transaction_data"][0]["payer_name"], payer)

    def test_reprint(self):
        seen = self.run_payment("reprint.json", {"type": "reprint", "operation": 113}, [])
        start, = [j for j in self.new_journal() if j.get("call") == "IniciaFuncaoSiTefInterativo"]
        self.assertEqual(start["Modalidade"], 113)
        self.assertEqual(start["Valor"], "1,00")
        result, = self.results(seen)
        self.assertEqual(result["status"], "approved")
        entry = result["transaction_data"][0]
        self.assert_entry(entry, "reprint", ["sale_id", "operation", "receipt"])
        self.assertEqual([c["copy_number"] for c in entry["receipt"]], [1, 2])
        # A reprint is not a transaction of its own: nothing to confirm.
        self.assertEqual(self.finalisations(), [])

    def test_reprint_follows_the_back_ends_answer_too(self):
        # A reprint is posted like a payment; a refusal turns its result into "canceled" though
        # the library has nothing to undo, and the receipt still comes with it.
        self.backend.control(status=422, message="Reimpressão não registrada")
        seen = self.run_payment("reprint.json", {"type": "reprint", "operation": 113}, [ACK])
        self.assertEqual(self.prompts(seen), [NOT_DONE])
        body, = [r["body"] for r in self.backend.received()]
        self.assertEqual(list(body["transaction_data"][0]), ["sale_id", "operation", "receipt"])
        result, = self.results(seen)
        self.assertEqual((result["status"], result["message"]),
                         ("canceled", "Ocorreu um erro durante o processo, a transação TEF não será confirmada."))
        entry = result["transaction_data"][0]
        self.assertEqual((entry["operation"], entry["payment_id"], entry["company_id"]), ("reprint", 0, 7))
        self.assertEqual([c["copy_number"] for c in entry["receipt"]], [1, 2])

    # ---- request checks ------------------------------------------------------------------------

    def test_request_errors(self):
        cases = [
            ({"type": "payment", "operation": 3}, "O campo type diferente de transaction"),
            ({"type": "cancellation", "operation": 200, "cancellation_nsu": " ", "transaction_date": "2025-01-01"},
             "O campo \"cancellation_nsu\" não foi preenchido."),
            ({"type": "cancellation", "operation": 200, "cancellation_nsu": "1", "transaction_date": ""},
             "O campo \"transaction_date\" não foi preenchido."),
            ({"type": "cancellation", "operation": 200, "cancellation_nsu": "1",
              "transaction_date": "2025-11-26 11:48"}, "O campo \"transaction_date\" não foi preenchido corretamente."),
            ({"type": "transaction", "payer_name": "Ana"}, "Campo operation nao encontrado."),
            ({"type": "transaction", "operation": 3, "payer_name": "Ana", "transaction_value": "12.50"},
             "'12.50' is not a valid floating point value"),
        ]

        async def go():
            async with self.connect() as ws:
                uuid = await self.start_session(ws)
                for request, text in cases:
                    with self.subTest(text):
                        await ws.send(json.dumps(dict(request, route="/transaction", session_uuid=uuid)))
                        self.assertEqual(await self.recv(ws), {"type": "error", "message": text})
                # A late acknowledgement is ignored without a word.
                await ws.send(json.dumps(ACK))
                await ws.send(json.dumps({"route": "/version", "type": "version", "category": "unknown"}))
                self.assertNotEqual((await self.recv(ws))["type"], "result")
        asyncio.run(go())
        self.assertEqual(self.new_journal(), [])


if __name__ == "__main__":
    unittest.main()
