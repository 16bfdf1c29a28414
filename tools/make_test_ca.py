#!/usr/bin/python3
"""Makes a throw-away certificate authority and a server certificate signed by it, for tests
and the demo. Writes ca.pem, ca.key, server.pem and server.key into the output folder.

    /usr/bin/python3 tools/make_test_ca.py --out /tmp/certs [--name localhost] [--ip 127.0.0.1]
"""
import argparse
import os
import subprocess
import sys
import tempfile


def run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make(out, names=("localhost",), ips=("127.0.0.1",), days=30, ca_subject="/CN=Kelvra Test CA"):
    os.makedirs(out, exist_ok=True)
    ca_key, ca_pem = os.path.join(out, "ca.key"), os.path.join(out, "ca.pem")
    key, pem = os.path.join(out, "server.key"), os.path.join(out, "server.pem")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
        "-days", str(days), "-subj", ca_subject,
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    san = ",".join([f"DNS:{n}" for n in names] + [f"IP:{i}" for i in ips])
    with tempfile.TemporaryDirectory() as tmp:
        csr = os.path.join(tmp, "server.csr")
        ext = os.path.join(tmp, "ext.cnf")
        with open(ext, "w") as f:
            f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", f"/CN={names[0] if names else ips[0]}")
        run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-out", pem, "-days", str(days), "-extfile", ext)
    for path in (ca_key, key):
        os.chmod(path, 0o600)
    return {"ca": ca_pem, "ca_key": ca_key, "cert": pem, "key": key}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True, help="folder for the PEM files")
    ap.add_argument("--name", action="append", help="DNS name (repeatable; default localhost)")
    ap.add_argument("--ip", action="append", help="IP address (repeatable; default 127.0.0.1)")
    ap.add_argument("--days", type=int, default=30)
    a = ap.parse_args()
    try:
        files = make(a.out, tuple(a.name or ["localhost"]), tuple(a.ip or ["127.0.0.1"]), a.days)
    except subprocess.CalledProcessError as e:
        sys.stderr.write(e.stderr.decode(errors="replace"))
        return 1
    for k, v in files.items():
        print(f"{k}={v}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
