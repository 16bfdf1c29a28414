#!/usr/bin/python3
"""End-to-end checks of session start and finish, "/initialize" and "/pinpad/status" against the
real SvcKelvraSiTef over TLS, with the CliSiTef simulator in the program folder's dll/.

Tokens are made with PyJWT, the client is Python's websockets.

    KELVRA_EXE=/path/to/SvcKelvraSiTef CLISITEF_SIM=/path/to/libclisitef.so \
        /usr/bin/python3 session_e2e.py -v
"""
import asyncio
import configparser
import datetime
import glob
import json
import os
import shutil
import sys
import time
import unittest

import jwt
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import SCENARIOS, TIMEOUT  # noqa: E402

EXE = os.environ.get("KELVRA_EXE", "")
SIM = os.environ.get("CLISITEF_SIM", "")
SECRET = "e2e-session-secret-0123456789abcdefghij"
GATEWAY = "tls.gateway.test"


class SessionE2E(unittest.TestCase):
    store = 0

    @classmethod
    def setUpClass(cls):
        harness.skip_unless_built(EXE, SIM)
        cls.service = harness.Service(EXE, sim=SIM, prefix="kelvra-e2e-session-", library_version="1.0.0.29")
        cls.control = os.path.join(cls.service.home, "ctl", "NaoExcluirControleCliSiTef")
        cls.service.sections = {
            "sitef": {"pdv_number": 7, "tls_gateway_host": GATEWAY, "clisitef_control_dir": cls.control},
            "security": {"jwt_secret": SECRET},
        }
        cls.service.start()
        cls.port, cls.dll, cls.journal = cls.service.port, cls.service.dll, cls.service.journal_path

    @classmethod
    def tearDownClass(cls):
        harness.check_ended_cleanly(cls.service.stop())

    def setUp(self):
        self.scenario({"configure_result": 0, "pinpad": 1})

    # ---- helpers -------------------------------------------------------------------------------

    def scenario(self, content):
        self.service.scenario(content)

    def configured(self):
        """How many times CliSiTef has been configured so far."""
        return sum(1 for j in self.service.journal() if j.get("call") == "ConfiguraIntSiTefInterativoEx")

    def service_log(self):
        return self.service.service_log()

    @classmethod
    def claims(cls, **changes):
        """Valid claims for a direct connection; a new store code unless one is given, so that the
        start configures CliSiTef again."""
        if "store_code" not in changes:
            cls.store += 1
            changes["store_code"] = "%08d" % cls.store
        c = {"secctional_code": "15", "ip_address": "127.0.0.1", "additional_parameters": "",
             "operator": "operador", "sale_id": 42, "company_id": 7, "callback_url": "https://127.0.0.1:9/"}
        c.update(changes)
        return {k: v for k, v in c.items() if v is not None}

    @classmethod
    def tls_claims(cls, token, **changes):
        tls = {"connection_type": "TLS", "store_cnpj": "12.345.678/0001-90", "tef_cnpj": "98.765.432/0001-10",
               "registration_token": token}
        tls.update(changes)
        return cls.claims(**tls)

    @staticmethod
    def start_message(claims, key=SECRET):
        return json.dumps({"route": "/session/start", "type": "session",
                           "token": jwt.encode(claims, key, algorithm="HS256")})

    def context(self):
        return self.service.client_context()

    def talk(self, *requests):
        """Sends each request on one connection; for each, collects the replies up to the first
        one that is not a "message" notice. Returns one list of raw texts per request."""
        async def go():
            async with websockets.connect("wss://localhost:%d/" % self.port, ssl=self.context(),
                                          open_timeout=TIMEOUT) as ws:
                out = []
                for r in requests:
                    await ws.send(r)
                    replies = []
                    while True:
                        raw = await asyncio.wait_for(ws.recv(), TIMEOUT)
                        replies.append(raw)
                        if json.loads(raw)["type"] != "message":
                            break
                    out.append(replies)
                return out
        return asyncio.run(go())

    def start(self, claims, key=SECRET):
        replies, = self.talk(self.start_message(claims, key))
        return replies

    @staticmethod
    def notice(text):
        return {"type": "message", "message": text, "options": [], "can_cancel": False}

    def session_id(self, claims):
        replies = self.start(claims)
        last = json.loads(replies[-1])
        self.assertEqual(last.get("status"), "created", replies)
        return last["session_uuid"]

    # ---- tests ---------------------------------------------------------------------------------

    def test_valid_start_answers_every_member_in_order(self):
        before = time.time()
        replies = self.start(self.claims(store_code="00001234"))
        self.assertEqual([json.loads(r) for r in replies[:-1]],
                         [self.notice("Inicializando TEF..."), self.notice("")])
        reply = json.loads(replies[-1], object_pairs_hook=list)
        self.assertTrue(replies[-1].isascii())
        self.assertEqual([k for k, _ in reply],
                         ["type", "status", "message", "expiration", "session_uuid", "store_code",
                          "terminal_number"])
        values = dict(reply)
        self.assertEqual((values["type"], values["status"], values["message"]),
                         ("session", "created", "Sessão criada com sucesso."))
        self.assertEqual((values["store_code"], values["terminal_number"]), ("00001234", "AG001507"))
        self.assertRegex(values["session_uuid"], r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
        self.assertRegex(values["expiration"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        expires = datetime.datetime.strptime(values["expiration"], "%Y-%m-%dT%H:%M:%S.%fZ") \
            .replace(tzinfo=datetime.timezone.utc).timestamp()
        self.assertTrue(before + 1800 - 2 <= expires <= time.time() + 1800 + 2, values["expiration"])
        log = self.service_log()
        self.assertIn("] Inicializando CliSiTef...", log)
        self.assertIn("] CliSiTef inicializado.", log)

    def test_library_version_after_a_start_is_the_one_in_the_dll_folder(self):
        self.session_id(self.claims())
        replies, = self.talk('{"route": "/version", "type": "version", "category": "clisitef_dll"}')
        self.assertEqual(json.loads(replies[-1])["version"], "1.0.0.29")

    def test_second_identical_start_does_not_initialise_again(self):
        claims = self.claims()
        first = self.start(claims)
        self.assertEqual(json.loads(first[0]), self.notice("Inicializando TEF..."))
        configured = self.configured()
        self.assertGreaterEqual(configured, 1)
        second = self.start(claims)
        self.assertEqual(len(second), 1, second)
        self.assertEqual(json.loads(second[0])["status"], "created")
        self.assertEqual(self.configured(), configured)

    def test_changed_registration_token_renames_the_control_folder(self):
        os.makedirs(self.control, exist_ok=True)
        claims = self.tls_claims("AAAA-1111-2222", store_code="00005555")
        self.session_id(claims)
        conf = configparser.ConfigParser(interpolation=None)
        conf.optionxform = str
        conf.read(os.path.join(self.dll, "CONFITLS.INI"))
        self.assertEqual(dict(conf["ConfiguracaoTLS"]),
                         {"TipoComunicacaoExterna": "TLSGWP", "URLTLS": GATEWAY, "TokenRegistro": "AAAA-1111-2222"})

        for old in glob.glob(self.control + "-*"):
            shutil.rmtree(old)
        os.makedirs(self.control, exist_ok=True)
        configured = self.configured()
        replies = self.start(self.tls_claims("BBBB-3333-4444", store_code="00005555"))
        self.assertEqual(json.loads(replies[0]), self.notice("Inicializando TEF..."))
        self.assertEqual(json.loads(replies[-1])["status"], "created")
        self.assertGreater(self.configured(), configured)
        renamed = glob.glob(self.control + "-*")
        self.assertEqual(len(renamed), 1, renamed)
        self.assertRegex(renamed[0], r"-\d{14}$")
        self.assertFalse(os.path.exists(self.control))
        log = self.service_log()
        self.assertIn('Alterou Token de Registro SiTef de "AAAA\u2026" para "BBBB\u2026"', log)
        self.assertIn("Pasta de controle do SiTef renomeada para: " + renamed[0], log)
        self.assertNotIn("AAAA-1111", log)
        self.assertNotIn("BBBB-3333", log)
        last = json.loads(self.journal_lines()[-1])
        self.assertIn("[ParmsClient=1=12345678000190;2=98765432000110];", last["ParamAdic"])

    def journal_lines(self):
        with open(self.journal) as f:
            return [line for line in f if json.loads(line).get("call") == "ConfiguraIntSiTefInterativoEx"]

    def test_lower_case_tls_deletes_confitls(self):
        self.session_id(self.tls_claims("CCCC-5555"))
        self.assertTrue(os.path.exists(os.path.join(self.dll, "CONFITLS.INI")))
        self.session_id(self.tls_claims("CCCC-5555", connection_type="tls"))
        self.assertFalse(os.path.exists(os.path.join(self.dll, "CONFITLS.INI")))

    def test_sale_id_zero_is_refused_after_initialisation(self):
        configured = self.configured()
        replies = self.start(self.claims(sale_id=0))
        self.assertEqual([json.loads(r) for r in replies],
                         [self.notice("Inicializando TEF..."), self.notice(""),
                          {"type": "error", "message": "ID de venda não informado."}])
        self.assertGreater(self.configured(), configured)

    def test_foreign_key_is_not_authorised(self):
        replies = self.start(self.claims(), key="a-foreign-key-of-enough-length-0123456789")
        self.assertEqual(replies, ['{"type":"error","message":"Acesso n\\u00E3o autorizado."}'])

    def test_finish_twice(self):
        uuid = self.session_id(self.claims())
        finish = json.dumps({"route": "/session/finish", "type": "session", "session_uuid": uuid})
        first, second = self.talk(finish, finish)
        self.assertEqual([json.loads(r) for r in first],
                         [{"type": "session", "status": "finished", "message": "Sessão finalizada com sucesso."}])
        self.assertEqual([json.loads(r) for r in second], [{"type": "error", "message": "Sessão inválida."}])

    def test_initialize_and_pinpad_present_then_absent(self):
        uuid = self.session_id(self.claims())
        init, status = self.talk(json.dumps({"route": "/initialize", "type": "initialize", "session_uuid": uuid}),
                                 json.dumps({"route": "/pinpad/status", "type": "status", "session_uuid": uuid}))
        self.assertEqual(json.loads(init[0]), {"type": "initialize", "message": "Inicializado com sucesso."})
        self.assertEqual(json.loads(status[0]), {"type": "status", "status": "connected", "message": "PinPad conectado"})

        shutil.copy(os.path.join(SCENARIOS, "pinpad-absent.json"), os.path.join(self.dll, "clisitef-sim.json"))
        uuid = self.session_id(self.claims())  # configures again, so the simulator reads the scenario
        status, = self.talk(json.dumps({"route": "/pinpad/status", "type": "status", "session_uuid": uuid}))
        self.assertEqual(json.loads(status[0]),
                         {"type": "status", "status": "disconnected", "message": "Nenhum PinPad conectado"})

    def test_configuration_result_1_fails_the_start(self):
        shutil.copy(os.path.join(SCENARIOS, "init-result-01.json"), os.path.join(self.dll, "clisitef-sim.json"))
        replies = self.start(self.claims(ip_address="10.255.255.1"))
        last = json.loads(replies[-1])
        self.assertEqual(last, {"type": "error", "message": "Erro ao conectar com servidor TEF"})
        self.assertFalse(any(json.loads(r).get("status") == "created" for r in replies))
        self.assertIn("] Erro ao iniciar sessão: Erro ao conectar com servidor TEF\n", self.service_log())
        # The refused configuration is not left behind as initialised: the next good start works.
        self.scenario({"configure_result": 0, "pinpad": 1})
        self.session_id(self.claims(ip_address="10.255.255.1"))


if __name__ == "__main__":
    unittest.main()
