#!/usr/bin/python3
"""Terminal point-of-sale client for Kelvra TEF Server: starts a session, runs one payment,
cancellation, reprint, pinpad check or version query, shows every prompt and answers it from a
script of answers or from the keyboard, and prints the receipts and the final status.

    pos_client.py --url wss://127.0.0.1:8443 --cafile run/Certificado/ca.pem \\
                  --secret-file run/secret --action payment --value 12.50 --payer "Maria"
    pos_client.py ... --action payment --answers '["1:Credito", "Sim", {"type": "confirmation"}]'

Answers, used in order (the keyboard takes over when they run out and stdin is a terminal):
  question       the option text ("Sim", "Não", "Reimprimir")
  confirmation   anything (an acknowledgement is sent)
  menu           the option line, its code before ":", or its caption (any letter case);
                 ":back" goes back, ":cancel" cancels
  collect        the value typed; ":back" goes back, ":cancel" cancels
  any prompt     ":abort" sends "/transaction/cancel"; a JSON object is sent as it is
                 (route "/transaction" added when missing)

Exit status: 0 approved (or the reply of a non-transaction action), 1 finished without
approval, 2 error (refused session, connection failure, time-out).
"""
import argparse
import asyncio
import json
import os
import ssl
import sys

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_token  # noqa: E402

DEFAULT_OPERATION = {"payment": 3, "cancel": 200, "reprint": 113}


class Failure(Exception):
    pass


class Answers:
    def __init__(self, scripted, interactive):
        self.scripted = list(scripted)
        self.interactive = interactive

    async def next(self, prompt):
        if self.scripted:
            answer = self.scripted.pop(0)
            print(f"  > {json.dumps(answer, ensure_ascii=False)}")
            return answer
        if not self.interactive:
            raise Failure("no scripted answer left for: " + prompt)
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, input, "  > ")


class Client:
    def __init__(self, ws, args, answers, transcript):
        self.ws = ws
        self.args = args
        self.answers = answers
        self.transcript = transcript
        self.session_uuid = None
        self.pending = []  # messages read ahead, handled before reading more

    async def send(self, msg):
        self.log("send", msg)
        await self.ws.send(json.dumps(msg, ensure_ascii=False))

    async def recv(self, timeout):
        if self.pending:
            return self.pending.pop(0)
        try:
            text = await asyncio.wait_for(self.ws.recv(), timeout)
        except asyncio.TimeoutError:
            return None
        if isinstance(text, bytes):
            text = text.decode("utf-8", "replace")
        msg = json.loads(text)
        self.log("recv", msg)
        return msg

    def log(self, direction, msg):
        if self.transcript:
            self.transcript.write(json.dumps({"dir": direction, "msg": msg},
                                             ensure_ascii=False) + "\n")
            self.transcript.flush()

    # -- session -------------------------------------------------------------------------------

    async def start_session(self, token):
        await self.send({"route": "/session/start", "type": "session", "token": token})
        while True:
            msg = await self.recv(self.args.timeout)
            if msg is None:
                raise Failure("no answer to the session start")
            t = msg.get("type")
            if t == "message":
                if msg.get("message"):
                    print(f"[aviso] {msg['message']}")
            elif t == "session" and msg.get("status") == "created":
                self.session_uuid = msg["session_uuid"]
                print(f"[sessão] {msg.get('message')} uuid={self.session_uuid} "
                      f"loja={msg.get('store_code')} terminal={msg.get('terminal_number')} "
                      f"expira={msg.get('expiration')}")
                return
            elif t == "error":
                raise Failure(f"session refused: {msg.get('message')}")
            else:
                print(f"[?] {json.dumps(msg, ensure_ascii=False)}")

    async def finish_session(self):
        await self.send({"route": "/session/finish", "type": "session",
                         "session_uuid": self.session_uuid})
        msg = await self.recv(10)
        if msg:
            print(f"[sessão] {msg.get('message')}")

    # -- simple requests -----------------------------------------------------------------------

    async def simple(self, request, expect_type):
        await self.send(request)
        while True:
            msg = await self.recv(self.args.timeout)
            if msg is None:
                raise Failure(f"no answer to {request['route']}")
            if msg.get("type") == expect_type:
                print(json.dumps(msg, ensure_ascii=False))
                return 0
            if msg.get("type") == "error":
                print(f"[erro] {msg.get('message')}")
                return 2
            print(f"[?] {json.dumps(msg, ensure_ascii=False)}")

    # -- transaction ---------------------------------------------------------------------------

    def transaction_request(self):
        a = self.args
        kind = {"payment": "transaction", "cancel": "cancellation", "reprint": "reprint"}[a.action]
        req = {"route": "/transaction", "type": kind, "session_uuid": self.session_uuid,
               "operation": a.operation if a.operation is not None
               else DEFAULT_OPERATION[a.action]}
        if kind == "transaction":
            req["payer_name"] = a.payer
        if kind == "cancellation":
            if not a.nsu or not a.date:
                raise Failure("a cancellation needs --nsu and --date")
            req["cancellation_nsu"] = a.nsu
            req["transaction_date"] = a.date
        if kind != "reprint":
            if a.sale_id is not None:
                req["sale_id"] = a.sale_id
            if a.value is not None:
                req["transaction_value"] = a.value
            if a.installments is not None:
                req["number_of_installments"] = a.installments
        return req

    async def answer(self, prompt_type, msg):
        options = msg.get("options") or []
        while True:
            ans = await self.answers.next(prompt_type)
            if isinstance(ans, dict):
                out = dict(ans)
                out.setdefault("route", "/transaction")
                await self.send(out)
                return
            ans = str(ans)
            if ans == ":abort":
                await self.send({"route": "/transaction/cancel", "type": "cancellation",
                                 "session_uuid": self.session_uuid})
                return
            if prompt_type == "confirmation":
                await self.send({"route": "/transaction", "type": "confirmation"})
                return
            if prompt_type == "question":
                await self.send({"route": "/transaction", "type": "question", "response": ans})
                return
            if prompt_type == "menu":
                if ans in (":back", ":cancel"):
                    await self.send({"route": "/transaction", "type": "menu", "response": "",
                                     "back_menu": ans == ":back"})
                    return
                line = pick_menu_line(options, ans)
                if line is None:
                    print(f"  (opção desconhecida: {ans!r})")
                    continue
                await self.send({"route": "/transaction", "type": "menu", "response": line})
                return
            if prompt_type == "collect":
                if ans in (":back", ":cancel"):
                    await self.send({"route": "/transaction", "type": "collect", "typed": False,
                                     "back_menu": ans == ":back"})
                else:
                    await self.send({"route": "/transaction", "type": "collect", "typed": True,
                                     "response": ans})
                return

    async def transaction(self):
        await self.send(self.transaction_request())
        final = None
        receipts = []
        while True:
            # After a result only a late second result may follow.
            wait = self.args.grace if final is not None else self.args.timeout
            msg = await self.recv(wait)
            if msg is None:
                if final is not None:
                    break
                raise Failure("the service went silent during the transaction")
            t = msg.get("type")
            if t == "message":
                print(f"[mensagem] {msg.get('message', '')}")
            elif t == "can_cancel":
                print(f"[pode cancelar] {'sim' if msg.get('can_cancel') else 'não'}")
            elif t == "qrcode":
                print(f"[qrcode] {msg.get('data')}")
            elif t in ("confirmation", "question"):
                opts = msg.get("options") or []
                print(f"[{'confirmação' if t == 'confirmation' else 'pergunta'}] "
                      f"{msg.get('message', '')}" + (f"  {opts}" if opts else ""))
                await self.answer(t, msg)
            elif t == "menu":
                print(f"[menu] {msg.get('title', '')}")
                for line in msg.get("options") or []:
                    print(f"    {line}")
                await self.answer("menu", msg)
            elif t == "collect":
                print(f"[coleta] {msg.get('title', '')} (tamanho {msg.get('minimum_size')}-"
                      f"{msg.get('maximum_size')}, campo {msg.get('field_type')}, "
                      f"{msg.get('field_operation')})")
                await self.answer("collect", msg)
            elif t == "receipt":
                receipts.append(msg)
                print_receipt(msg.get("copy_number"), msg.get("data") or [])
            elif t == "error":
                print(f"[erro] {msg.get('message')}")
                if final is None:
                    # A refused request ends here; an error inside the dialogue is followed by
                    # more messages, so wait a little before deciding.
                    more = await self.recv(self.args.grace)
                    if more is None:
                        return 2
                    self.pending.append(more)
            elif t == "result":
                final = msg
                print_result(msg)
            else:
                print(f"[?] {json.dumps(msg, ensure_ascii=False)}")
        status = final.get("status")
        print(f"STATUS: {status}")
        return 0 if status == "approved" else 1


def pick_menu_line(options, answer):
    a = answer.strip()
    for line in options:
        if line == a:
            return line
    for line in options:
        code, _, caption = line.partition(":")
        if code.strip() == a or caption.strip().lower() == a.lower() or line.lower() == a.lower():
            return line
    return None


def print_receipt(copy, lines):
    print(f"----- comprovante, via {copy} -----")
    for line in lines:
        print(f"  {line}")
    print("-" * 34)


def print_result(msg):
    print(f"[resultado] {msg.get('status')}: {msg.get('message')}")
    for entry in msg.get("transaction_data") or []:
        for k, v in entry.items():
            if k != "receipt":
                print(f"    {k}: {v}")
        for copy in entry.get("receipt") or []:
            print_receipt(copy.get("copy_number"), copy.get("data") or [])


async def run(args):
    if args.url.startswith("wss://"):
        ctx = ssl.create_default_context(cafile=args.cafile)
        if args.insecure:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
    else:
        ctx = None
    if args.token:
        token = args.token
    elif args.action != "version":
        token = make_token.make_session_token(make_token.secret_from_args(args),
                                              make_token.claims_from_args(args), args.alg,
                                              args.ttl, defaults=False)
    scripted = json.loads(args.answers) if args.answers else []
    if args.answers_file:
        with open(args.answers_file, encoding="utf-8") as f:
            scripted += json.load(f)
    answers = Answers(scripted, sys.stdin.isatty() and not args.no_keyboard)
    transcript = open(args.transcript, "a", encoding="utf-8") if args.transcript else None
    try:
        async with websockets.connect(args.url, ssl=ctx, ping_interval=None, max_size=None,
                                      open_timeout=args.timeout) as ws:
            client = Client(ws, args, answers, transcript)
            if args.action == "version":
                req = {"route": "/version", "type": "version", "category": args.category}
                return await client.simple(req, "version")
            await client.start_session(token)
            if args.action == "pinpad":
                rc = await client.simple({"route": "/pinpad/status", "type": "status",
                                          "session_uuid": client.session_uuid}, "status")
            elif args.action == "session":
                rc = 0
            else:
                rc = await client.transaction()
            if not args.keep_session:
                await client.finish_session()
            return rc
    finally:
        if transcript:
            transcript.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[1:]))
    ap.add_argument("--url", default="wss://127.0.0.1:443", help="service address (wss://...)")
    ap.add_argument("--cafile", help="trust this CA file for the service's certificate")
    ap.add_argument("--insecure", action="store_true",
                    help="do not verify the service's certificate (self-signed demo)")
    ap.add_argument("--action", default="payment",
                    choices=["payment", "cancel", "reprint", "pinpad", "version", "session"])
    ap.add_argument("--operation", type=int, help="CliSiTef function code (defaults: payment 3, "
                    "cancel 200, reprint 113)")
    ap.add_argument("--value", type=float, help="transaction_value")
    ap.add_argument("--installments", type=int, help="number_of_installments")
    ap.add_argument("--payer", default="Cliente", help="payer_name")
    ap.add_argument("--sale-id", type=int, help="sale_id of the request")
    ap.add_argument("--nsu", help="cancellation_nsu")
    ap.add_argument("--date", help='transaction_date, e.g. "2025-11-26 11:48:41"')
    ap.add_argument("--category", default="service_exe", help="category of --action version")
    ap.add_argument("--token", help="session token; otherwise one is made from the secret")
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--secret")
    g.add_argument("--secret-file")
    g.add_argument("--ini")
    make_token.add_claim_arguments(ap)
    ap.add_argument("--answers", help="JSON list of answers")
    ap.add_argument("--answers-file", help="file holding a JSON list of answers")
    ap.add_argument("--no-keyboard", action="store_true", help="never read the keyboard")
    ap.add_argument("--transcript", help="append every message sent and received (JSON lines)")
    ap.add_argument("--timeout", type=float, default=180, help="seconds to wait for the service")
    ap.add_argument("--grace", type=float, default=3,
                    help="seconds to wait for more after a result or an error")
    ap.add_argument("--keep-session", action="store_true", help="do not finish the session")
    args = ap.parse_args()
    if not args.token and args.action != "version" and not (
            args.secret or args.secret_file or args.ini):
        ap.error("give --token, or --secret/--secret-file/--ini to make one")
    try:
        return asyncio.run(run(args))
    except Failure as e:
        print(f"FALHA: {e}", file=sys.stderr)
        return 2
    except (OSError, websockets.exceptions.WebSocketException, asyncio.TimeoutError) as e:
        print(f"FALHA de conexão: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
