#!/usr/bin/python3
"""Prints a session token, as the sales back end issues it, for the given claims and secret.

    make_token.py --secret-file run/secret --claim sale_id=42 --claim connection_type=TLS
    make_token.py --ini run/SvcKelvraSiTef.ini --claims-json '{"callback_url": "https://h/"}'

Every claim the session start needs is present by default, so a bare call makes a valid token
for a direct connection; --claim NAME=VALUE overrides one (VALUE read as JSON when it parses,
else as text), --drop NAME removes one, --ttl adds "exp".
"""
import argparse
import configparser
import json
import sys
import time

import jwt

# In the order the session start reads them.
DEFAULT_CLAIMS = {
    "secctional_code": "15",
    "ip_address": "127.0.0.1",
    "store_code": "00000000",
    "additional_parameters": "",
    "operator": "operador",
    "sale_id": 1,
    "company_id": 1,
    "callback_url": "https://127.0.0.1:8443/",
}

TLS_CLAIMS = {
    "connection_type": "TLS",
    "store_cnpj": "12.345.678/0001-90",
    "tef_cnpj": "98.765.432/0001-10",
    "registration_token": "AAAA-BBBB-CCCC-DDDD",
}


def secret_from_ini(path):
    cp = configparser.ConfigParser(interpolation=None, strict=False)
    with open(path, encoding="utf-8") as f:
        cp.read_file(f)
    for section in cp.sections():
        if section.lower() == "security":
            for key, value in cp.items(section):
                if key.lower() == "jwt_secret":
                    return value
    raise SystemExit(f"{path}: no security/jwt_secret")


def make_session_token(secret, claims=None, alg="HS256", ttl=None, defaults=True):
    payload = dict(DEFAULT_CLAIMS) if defaults else {}
    payload.update(claims or {})
    if ttl is not None:
        payload["exp"] = int(time.time()) + int(ttl)
    return jwt.encode(payload, secret, algorithm=alg, headers={"typ": "JWT"})


def parse_claim(text):
    name, sep, value = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got {text!r}")
    try:
        return name, json.loads(value)
    except ValueError:
        return name, value


def add_secret_arguments(ap):
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument("--secret", help="the shared HMAC secret (security/jwt_secret)")
    g.add_argument("--secret-file", help="file whose first line is the secret")
    g.add_argument("--ini", help="service INI file to read security/jwt_secret from")


def secret_from_args(a):
    if a.secret is not None:
        return a.secret
    if a.secret_file:
        with open(a.secret_file, encoding="utf-8") as f:
            return f.readline().rstrip("\r\n")
    return secret_from_ini(a.ini)


def add_claim_arguments(ap):
    ap.add_argument("--claim", action="append", type=parse_claim, default=[],
                    metavar="NAME=VALUE", help="set a claim (repeatable)")
    ap.add_argument("--claims-json", help="JSON object of claims to set")
    ap.add_argument("--drop", action="append", default=[], metavar="NAME",
                    help="remove a default claim (repeatable)")
    ap.add_argument("--tls", action="store_true", help="add the TLS gateway claims")
    ap.add_argument("--no-defaults", action="store_true", help="start from no claims at all")
    ap.add_argument("--alg", default="HS256", choices=["HS256", "HS384", "HS512"])
    ap.add_argument("--ttl", type=int, help="add exp = now + TTL seconds")


def claims_from_args(a):
    claims = dict(DEFAULT_CLAIMS) if not a.no_defaults else {}
    if a.tls:
        claims.update(TLS_CLAIMS)
    if a.claims_json:
        extra = json.loads(a.claims_json)
        if not isinstance(extra, dict):
            raise SystemExit("--claims-json must be a JSON object")
        claims.update(extra)
    claims.update(dict(a.claim))
    for name in a.drop:
        claims.pop(name, None)
    return claims


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_secret_arguments(ap)
    add_claim_arguments(ap)
    a = ap.parse_args()
    print(make_session_token(secret_from_args(a), claims_from_args(a), a.alg, a.ttl,
                             defaults=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
