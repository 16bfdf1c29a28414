#!/usr/bin/python3
"""Mock sales back end over HTTPS: issues session tokens and receives the payment callbacks.

    mock_backend.py --cert server.pem --key server.key --secret-file run/secret \\
                    [--port 8443] [--records received.jsonl] [--fail-status 422 --fail-message M]

On start it prints one JSON line {"port": P, "url": "https://127.0.0.1:P/"} (and writes the port
to --port-file), then serves:

  POST /v1/sales/tef/callback/<token>  checks the HS384 token with PyJWT, records the body, and
                                       answers 201 {"data": <payment id>}, or the configured
                                       failure status with {"message": ...}; a token that does
                                       not verify gets 401. A repeated callback for the same
                                       payment (same nsu_code and transaction_date_time of the
                                       first entry) is one payment: answered as before, recorded
                                       with "repeat": true
  POST /v1/sales/tef/notice/<token>    the service's undo notice ({"type": "undo", "nsu_code",
                                       "transaction_date_time", ...}): checks the token, marks the
                                       payment with that nsu_code and transaction_date_time undone
                                       and answers 200 {"data": "ok"}
  GET  /received                       every callback recorded so far (JSON array); DELETE forgets
                                       every callback, notice and payment
  GET  /notices                        every notice recorded so far (JSON array)
  GET  /payments                       the payments held: [{"nsu_code", "transaction_date_time",
                                       "answer_status", "undone"}]
  POST /control                        {"status": 422, "message": "...", "payment_id": 7,
                                        "delay_s": 2, "data": "text", "down": true}: changes the
                                       answers ("down": callbacks and notices get no answer at
                                       all, the connection is closed); {"status": null} goes back
                                       to success; {"redirect": true} answers callbacks 302 to
                                       /v1/sales/tef/redirected/<token> (a misconfigured back end),
                                       {"redirect": false} stops it
  GET  /v1/sales/tef/redirected/<token> answers 200 {"data": ...} and is recorded: what a client
                                       that follows the redirect would take for an acceptance
  GET  /redirected                     every GET of a redirect target so far (JSON array)
  POST /token                          JSON object of claims -> {"token": "..."}, a session token
                                       whose defaults point callback_url here (?alg=HS384 etc.)
  GET  /health                         {"ok": true}

With --web DIR it also serves the web POS page for the demo (it is what signs tokens in real
life, so the page gets them from here):

  GET  /<file>                         static files of DIR (index.html for "/")
  GET  /config                         {"service_url": the --service-url given, or null}
  POST /control                        {"token_secret": "..."} signs later tokens with another
                                       key (a back end whose key the service does not share);
                                       {"token_secret": null} goes back to the real one

With --printed DIR (the folder where the demo's print queue leaves each job as a PDF file) the
page can show what was printed:

  GET  /printed                        {"jobs": [{"name": "recibo-3.pdf", "image": "/printed/recibo-3.png"}, ...]},
                                       oldest job first
  GET  /printed/recibo-<n>.png         that job's page drawn at --printed-dpi (poppler's pdftoppm)
"""
import argparse
import base64
import http.server
import json
import os
import re
import ssl
import subprocess
import tempfile
import sys
import threading
import time

import mimetypes
import posixpath
import urllib.parse

import jwt

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_token  # noqa: E402

CALLBACK_PREFIX = "/v1/sales/tef/callback/"
REDIRECTED_PREFIX = "/v1/sales/tef/redirected/"
NOTICE_PREFIX = "/v1/sales/tef/notice/"
PRINTED_JOB = re.compile(r"recibo-(\d+)\.pdf")
EXACT_HEADER = b'{"typ":"JWT","alg":"HS384"}'


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Backend:
    def __init__(self, secret, records_path=None, fail_status=None, fail_message="",
                 first_payment_id=1000):
        self.secret = secret
        self.records_path = records_path
        self.lock = threading.Lock()
        self.received = []
        self.status = fail_status
        self.message = fail_message
        self.next_payment_id = first_payment_id
        self.delay_s = 0.0
        self.data_override = None
        self.url = ""
        self.answers = {}  # payment key -> (status, answer) given to its first callback
        self.undone = set()  # payment keys an undo notice named
        self.notices = []
        self.down = False
        self.web_root = None
        self.service_url = None
        self.token_secret = None
        self.redirect = False
        self.redirected = []  # paths of the GETs that followed a redirect
        self.printed_dir = None
        self.printed_dpi = 203

    def check_token(self, token):
        """(valid, error text, whether the header bytes are exactly the service's)"""
        try:
            header = b64url_decode(token.split(".")[0])
        except Exception:  # noqa: BLE001 - any decoding failure means a bad token
            header = b""
        try:
            jwt.decode(token, self.secret, algorithms=["HS384"])
            return True, "", header == EXACT_HEADER
        except jwt.PyJWTError as e:
            return False, f"{type(e).__name__}: {e}", header == EXACT_HEADER

    def record(self, entry):
        with self.lock:
            self.received.append(entry)
            if self.records_path:
                with open(self.records_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    @staticmethod
    def payment_key(body):
        entries = body.get("transaction_data") if isinstance(body, dict) else None
        first = entries[0] if isinstance(entries, list) and entries and isinstance(entries[0], dict) else {}
        if "nsu_code" not in first or "transaction_date_time" not in first:
            return None
        return (first["nsu_code"], first["transaction_date_time"])

    def callback_answer(self, key=None):
        """(delay, status, answer, repeat): a payment seen before gets its first answer again."""
        with self.lock:
            if key is not None and key in self.answers:
                return (0.0, *self.answers[key], True)
            delay, code, answer = self.fresh_answer()
            if key is not None:
                self.answers[key] = (code, answer)
            return delay, code, answer, False

    def fresh_answer(self):
        """(delay, status, answer) as configured now; the caller holds the lock."""
        if self.status is not None:
            return self.delay_s, self.status, {"message": self.message}
        if self.data_override is not None:
            return self.delay_s, 201, {"data": self.data_override}
        pid = self.next_payment_id
        self.next_payment_id += 1
        return self.delay_s, 201, {"data": pid}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    backend = None  # set by main

    def setup(self):
        # The TLS handshake runs here, on the request's own thread, so that a client that
        # stalls or is refused does not hold up the accept loop.
        self.request.settimeout(60)
        self.request.do_handshake()
        super().setup()

    def log_message(self, fmt, *args):
        sys.stderr.write("mock_backend: " + (fmt % args) + "\n")

    def reply(self, code, obj):
        data = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def read_json_object(self):
        raw = self.read_body()
        if not raw:
            return {}
        obj = json.loads(raw)
        if not isinstance(obj, dict):
            raise ValueError("not a JSON object")
        return obj

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/received":
            with self.backend.lock:
                self.reply(200, list(self.backend.received))
        elif path == "/redirected":
            with self.backend.lock:
                self.reply(200, list(self.backend.redirected))
        elif path.startswith(REDIRECTED_PREFIX):
            with self.backend.lock:
                self.backend.redirected.append(path)
            self.reply(200, {"data": 4242})
        elif path == "/notices":
            with self.backend.lock:
                self.reply(200, list(self.backend.notices))
        elif path == "/payments":
            with self.backend.lock:
                self.reply(200, [{"nsu_code": k[0], "transaction_date_time": k[1], "answer_status": v[0],
                                  "undone": k in self.backend.undone}
                                 for k, v in self.backend.answers.items()])
        elif path == "/health":
            self.reply(200, {"ok": True})
        elif path == "/config" and self.backend.web_root:
            self.reply(200, {"service_url": self.backend.service_url,
                             "printed": self.backend.printed_dir is not None})
        elif path == "/printed" and self.backend.printed_dir:
            self.reply(200, {"jobs": [{"name": name, "image": "/printed/" + name[:-len(".pdf")] + ".png"}
                                      for name in self.printed_jobs()]})
        elif path.startswith("/printed/") and self.backend.printed_dir:
            self.printed_image(path[len("/printed/"):])
        elif self.backend.web_root:
            self.static_file(path)
        else:
            self.reply(404, {"message": "not found"})

    def do_DELETE(self):
        if self.path.split("?")[0] == "/received":
            with self.backend.lock:
                self.backend.received.clear()
                self.backend.notices.clear()
                self.backend.answers.clear()
                self.backend.undone.clear()
                self.backend.redirected.clear()
            self.reply(200, {"ok": True})
        else:
            self.reply(404, {"message": "not found"})

    def do_POST(self):
        path, _, query = self.path.partition("?")
        b = self.backend
        if path.startswith((CALLBACK_PREFIX, NOTICE_PREFIX)) and b.down:
            # A back end that is down: the request is read and the connection closed unanswered.
            self.read_body()
            self.close_connection = True
            return
        if path.startswith(CALLBACK_PREFIX):
            self.callback(path[len(CALLBACK_PREFIX):])
        elif path.startswith(NOTICE_PREFIX):
            self.notice(path[len(NOTICE_PREFIX):])
        elif path == "/control":
            try:
                ctl = self.read_json_object()
            except ValueError as e:
                self.reply(400, {"message": str(e)})
                return
            with b.lock:
                if "status" in ctl:
                    b.status = ctl["status"]
                if "message" in ctl:
                    b.message = ctl["message"]
                if "payment_id" in ctl:
                    b.next_payment_id = int(ctl["payment_id"])
                if "delay_s" in ctl:
                    b.delay_s = float(ctl["delay_s"])
                if "data" in ctl:
                    b.data_override = ctl["data"]
                if "token_secret" in ctl:
                    b.token_secret = ctl["token_secret"]
                if "redirect" in ctl:
                    b.redirect = bool(ctl["redirect"])
                if "down" in ctl:
                    b.down = bool(ctl["down"])
                state = {"status": b.status, "message": b.message,
                         "payment_id": b.next_payment_id, "delay_s": b.delay_s,
                         "data": b.data_override}
            self.reply(200, state)
        elif path == "/token":
            try:
                claims = self.read_json_object()
            except ValueError as e:
                self.reply(400, {"message": str(e)})
                return
            alg = "HS256"
            for part in query.split("&"):
                if part.startswith("alg="):
                    alg = part[4:]
            full = dict(make_token.DEFAULT_CLAIMS, callback_url=b.url)
            full.update(claims)
            with b.lock:
                secret = b.token_secret or b.secret
            self.reply(200, {"token": make_token.make_session_token(secret, full, alg,
                                                                     defaults=False)})
        else:
            self.reply(404, {"message": "not found"})

    def printed_jobs(self):
        names = [n for n in os.listdir(self.backend.printed_dir) if PRINTED_JOB.fullmatch(n)]
        return sorted(names, key=lambda n: int(PRINTED_JOB.fullmatch(n).group(1)))

    def printed_image(self, name):
        # Only the queue's own files: the name is a job number, never a path.
        m = re.fullmatch(r"recibo-(\d+)\.png", name)
        pdf = os.path.join(self.backend.printed_dir, "recibo-%s.pdf" % m.group(1)) if m else None
        if not pdf or not os.path.isfile(pdf):
            self.reply(404, {"message": "not found"})
            return
        with tempfile.TemporaryDirectory(prefix="kelvra-printed-") as tmp:
            run = subprocess.run(["pdftoppm", "-png", "-r", str(self.backend.printed_dpi), "-singlefile",
                                  pdf, os.path.join(tmp, "page")], capture_output=True, timeout=60)
            if run.returncode != 0:
                self.reply(500, {"message": run.stderr.decode(errors="replace")})
                return
            with open(os.path.join(tmp, "page.png"), "rb") as f:
                data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def static_file(self, path):
        # Only files below the web root, whatever the path says.
        rel = posixpath.normpath(urllib.parse.unquote(path)).lstrip("/")
        if rel in ("", "."):
            rel = "index.html"
        root = os.path.realpath(self.backend.web_root)
        full = os.path.realpath(os.path.join(root, rel))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            self.reply(404, {"message": "not found"})
            return
        with open(full, "rb") as f:
            data = f.read()
        ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
        if full.endswith((".js", ".mjs")):
            ctype = "text/javascript"
        if ctype.startswith("text/"):
            ctype += "; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def read_posted(self, token):
        """What the service posted with `token` in the path: the entry that records it, and its body
        (None when it is not JSON)."""
        raw = self.read_body()
        valid, error, exact = self.backend.check_token(token)
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        entry = {"time": time.strftime("%Y-%m-%dT%H:%M:%S"), "token": token,
                 "token_valid": valid, "token_error": error, "header_exact": exact,
                 "content_type": self.headers.get("Content-Type"), "body": body,
                 "raw": raw.decode("utf-8", "replace")}
        return entry, body

    def notice(self, token):
        b = self.backend
        entry, body = self.read_posted(token)
        with b.lock:
            b.notices.append(entry)
        if not entry["token_valid"]:
            self.reply(401, {"message": "Token inválido"})
            return
        if not isinstance(body, dict) or body.get("type") != "undo" or \
                not isinstance(body.get("nsu_code"), str) or not isinstance(body.get("transaction_date_time"), str):
            self.reply(400, {"message": "Aviso inválido"})
            return
        with b.lock:
            # Known or not, the payment is not to be kept: a callback that never arrived needs no undo.
            b.undone.add((body["nsu_code"], body["transaction_date_time"]))
        self.reply(200, {"data": "ok"})

    def callback(self, token):
        b = self.backend
        entry, body = self.read_posted(token)
        valid = entry["token_valid"]
        with b.lock:
            redirect = b.redirect
        if redirect:
            entry.update(answer_status=302)
            b.record(entry)
            self.send_response(302)
            self.send_header("Location", b.url.rstrip("/") + REDIRECTED_PREFIX + token)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not valid or not isinstance(body, dict):
            b.record(entry)
            self.reply(401 if not valid else 400,
                       {"message": "Token inválido" if not valid else "Corpo inválido"})
            return
        delay, code, answer, repeat = b.callback_answer(Backend.payment_key(body))
        entry.update(repeat=repeat, answer_status=code)
        b.record(entry)
        if delay > 0:
            time.sleep(delay)
        self.reply(code, answer)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cert", required=True, help="server certificate (PEM)")
    ap.add_argument("--key", required=True, help="server private key (PEM)")
    make_token.add_secret_arguments(ap)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--port-file", help="write the port number here once listening")
    ap.add_argument("--records", help="append each callback as a JSON line to this file")
    ap.add_argument("--fail-status", type=int, help="answer callbacks with this status")
    ap.add_argument("--fail-message", default="Pagamento recusado pelo back end.")
    ap.add_argument("--payment-id", type=int, default=1000, help="first payment id handed out")
    ap.add_argument("--web", metavar="DIR", help="serve the static files of DIR (the web POS page)")
    ap.add_argument("--service-url", help="the service address the page is told (wss://...)")
    ap.add_argument("--printed", metavar="DIR", help="folder of the print queue's PDF files, shown by the page")
    ap.add_argument("--printed-dpi", type=int, default=203, help="resolution of the printer of --printed")
    a = ap.parse_args()

    backend = Backend(make_token.secret_from_args(a), a.records, a.fail_status, a.fail_message,
                      a.payment_id)
    backend.web_root = a.web
    backend.service_url = a.service_url
    backend.printed_dir = a.printed
    backend.printed_dpi = a.printed_dpi
    Handler.backend = backend
    server = http.server.ThreadingHTTPServer((a.host, a.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(a.cert, a.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)
    server.handle_error = lambda request, address: sys.stderr.write(
        f"mock_backend: connection from {address[0]} failed: {sys.exc_info()[1]}\n")
    port = server.server_address[1]
    backend.url = f"https://{a.host}:{port}/"
    if a.port_file:
        with open(a.port_file, "w") as f:
            f.write(f"{port}\n")
    print(json.dumps({"port": port, "url": backend.url}), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
