#!/usr/bin/python3
"""HTTPS server for the REST client tests. Prints "<port> <pid>" once it listens.

    https_test_server.py CERT KEY

GET|POST|... /echo           200, JSON with method, path, query, headers and body received
POST /created                201 {"data": 123}
POST /fail                   422 {"message": "Venda inexistente"}
GET  /redirect-https         302 to /echo on this server (https)
GET  /redirect-http          302 to http://127.0.0.1:<port>/echo
GET  /slow                   answers after 3 seconds
"""
import http.server
import json
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, obj, extra=None):
        data = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        path, _, query = self.path.partition("?")
        port = self.server.server_address[1]
        if path == "/echo":
            self.reply(200, {"method": self.command, "path": path, "query": query,
                             "headers": {k.lower(): v for k, v in self.headers.items()},
                             "body": body})
        elif path == "/created":
            self.reply(201, {"data": 123})
        elif path == "/fail":
            self.reply(422, {"message": "Venda inexistente"})
        elif path == "/redirect-https":
            self.reply(302, {}, {"Location": f"https://127.0.0.1:{port}/echo"})
        elif path == "/redirect-http":
            self.reply(302, {}, {"Location": f"http://127.0.0.1:{port}/echo"})
        elif path == "/slow":
            time.sleep(3)
            self.reply(200, {})
        else:
            self.reply(404, {"message": "not found"})

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], os.getpid(), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
