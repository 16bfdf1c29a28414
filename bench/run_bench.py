#!/usr/bin/python3
"""Runs the benchmarks of bench/ against their references and writes bench/RESULTS.md.

The Google Benchmark programs compare the codec with memcpy and bare zlib; the network part starts
the real service (simulator in dll/, mock sales back end) and the Boost.Beast echo server, each
pinned to CPU 0, and drives both with net_client (CPU 1 when there is one), alternating, median of
the runs. Called by scripts/bench, which builds the release preset first.

    /usr/bin/python3 bench/run_bench.py --build build/release [--quick]
"""
import argparse
import copy
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
import jwt  # noqa: E402

SECRET = "bench-secret-0123456789abcdefghijklmnopqrstuv"
MESSAGE_SIZE = 200
PRINT_SIZE = 4 << 20


def cpus():
    return os.cpu_count() or 1


def pinned(cpu, argv):
    return ["taskset", "-c", str(cpu)] + argv if cpu < cpus() else argv


def client(build, mode, **options):
    argv = [os.path.join(build, "bench", "net_client"), mode]
    for k, v in options.items():
        argv += ["--" + k, str(v)]
    out = subprocess.run(pinned(1, argv), capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError("net_client %s failed: %s" % (mode, out.stderr.strip()))
    return json.loads(out.stdout)


def google_bench(build, program, quick):
    argv = [os.path.join(build, "bench", program), "--benchmark_format=json"]
    if quick:
        argv.append("--benchmark_min_time=0.01")
    out = subprocess.run(argv, capture_output=True, text=True, check=True, timeout=900)
    return {b["name"]: b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") != "aggregate"}


def rate(results, name):
    return results[name]["bytes_per_second"]


def time_us(results, name):
    b = results[name]
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
    return b["real_time"] * scale


class Rig:
    """The service (pinned to CPU 0) with its simulator and mock back end, and the Beast echo."""

    def __init__(self, build):
        self.build = build
        self.service = harness.Service(os.path.join(build, "src", "service", "SvcKelvraSiTef"),
                                       sim=os.path.join(build, "sim", "clisitef", "libclisitef.so"),
                                       prefix="kelvra-bench-")
        self.backend = harness.Backend(SECRET, self.service.home)
        self.echo = None
        self.echo_port = None

    def start(self):
        self.backend.start()
        self.service.sections = {
            "sitef": {"pdv_number": 1, "callback_ca_file": self.backend.ca, "printer": "kelvra-bench-nowhere"},
            "security": {"jwt_secret": SECRET},
        }
        self.service.start()
        if cpus() > 1:
            subprocess.run(["taskset", "-a", "-p", "-c", "0", str(self.service.proc.pid)], check=True,
                           capture_output=True)
        cert = os.path.join(self.service.home, "Certificado")
        self.echo = subprocess.Popen(pinned(0, [os.path.join(self.build, "bench", "echo_server"),
                                                os.path.join(cert, "server_cert.pem"),
                                                os.path.join(cert, "server_key.pem")]),
                                     stdout=subprocess.PIPE, text=True)
        self.echo_port = int(self.echo.stdout.readline())

    def stop(self):
        harness.stop_process(self.echo)
        if self.echo and self.echo.stdout:
            self.echo.stdout.close()
        self.backend.stop()
        self.service.stop()

    def token(self):
        claims = {"secctional_code": "15", "ip_address": "127.0.0.1", "store_code": "00000001",
                  "additional_parameters": "", "operator": "bench", "sale_id": 42, "company_id": 7,
                  "callback_url": self.backend.url.rstrip("/")}
        return jwt.encode(claims, SECRET, algorithm="HS256")


def credit_steps():
    """The shipped credit payment without the simulator's pauses: what is left is ours (and the
    mock back end's)."""
    with open(os.path.join(harness.SCENARIOS, "credit-approved.json")) as f:
        steps = json.load(f)["functions"]["*"]["steps"]
    for s in steps:
        s.pop("delay_ms", None)
    return steps


def payment_scenario(plan_lines=0):
    steps = credit_steps()
    plan = []
    for n in range(plan_lines):
        plan.append({"cmd": 0, "field": 141, "text": "15%02d2027" % (n % 12 + 1)})
        plan.append({"cmd": 0, "field": 142, "text": "1250"})
    at = next(i for i, s in enumerate(steps) if s.get("field") == 121)
    return {"functions": {"*": {"steps": steps[:at] + plan + steps[at:]}}}


def steps_scenario(count):
    return {"functions": {"*": {"steps": [
        {"cmd": 30, "field": 512, "min": 0, "max": 20, "text": "Digite o código do produto", "repeat": count},
        {"result": -2},
    ]}}}


def tef_log_phases(text, since):
    """Gaps between consecutive TEF log lines of the last payment, largest first."""
    stamps = []
    for line in text.splitlines()[since:]:
        m = re.match(r"-- \d\d/\d\d (\d\d):(\d\d):(\d\d):(\d\d\d) - (.*)", line)
        if m:
            h, mi, s, ms = (int(g) for g in m.groups()[:4])
            stamps.append((((h * 60 + mi) * 60 + s) * 1000 + ms, m.group(5)))
    gaps = [(b[0] - a[0], a[1][:70], b[1][:70]) for a, b in zip(stamps, stamps[1:])]
    return sorted(gaps, reverse=True)[:6]


def run_network(build, quick):
    runs = 1 if quick else 3
    steps = 300 if quick else 2000
    idle_connections = 10 if quick else 50
    rig = Rig(build)
    rig.start()
    out = {}
    try:
        time.sleep(0.5)
        out["idle"] = client(build, "idle", port=rig.service.port, count=idle_connections,
                             pid=rig.service.proc.pid)
        token = rig.token()
        step_runs, echo_runs = [], []
        for _ in range(runs):
            rig.service.scenario(steps_scenario(steps + 100))
            step_runs.append(client(build, "steps", port=rig.service.port, token=token, count=steps,
                                    pid=rig.service.proc.pid))
            echo_runs.append(client(build, "echo", port=rig.echo_port, count=steps, size=MESSAGE_SIZE,
                                    pid=rig.echo.pid))
        out["steps"], out["echo"] = step_runs, echo_runs

        print_runs, bulk_runs = [], []
        for _ in range(runs):
            print_runs.append(client(build, "print", port=rig.service.port, size=PRINT_SIZE,
                                     folder=rig.service.home)["ms"])
            bulk_runs.append(client(build, "bulk", port=rig.echo_port, size=PRINT_SIZE)["ms"])
            time.sleep(0.3)  # the queue takes the document away before the next one
        out["print"], out["bulk"] = print_runs, bulk_runs

        payments = []
        plan = {10: [], 999: []}
        for _ in range(runs):
            for lines in (10, 999):
                rig.service.scenario(payment_scenario(lines))
                plan[lines].append(client(build, "payment", port=rig.service.port, token=token)["total_ms"])
            rig.service.scenario(payment_scenario(0))
            log_lines = len(rig.service.tef_log().splitlines())
            p = client(build, "payment", port=rig.service.port, token=token)
            p["phases"] = tef_log_phases(rig.service.tef_log(), log_lines)
            payments.append(p)
        out["plan"] = plan
        out["payments"] = payments
    finally:
        rig.stop()
    return out


def median(values):
    return statistics.median(values)


def machine_line():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d CPU(s), %s %s, %s UTC" % (model or platform.processor(), cpus(), platform.system(),
                                             platform.release(),
                                             datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--results", help="default: bench/RESULTS.md; for --quick, RESULTS-quick.md "
                        "in the build folder, so that a check run leaves the recorded figures alone")
    args = parser.parse_args()
    if not args.results:
        args.results = (os.path.join(args.build, "bench", "RESULTS-quick.md") if args.quick
                        else os.path.join(ROOT, "bench", "RESULTS.md"))

    codec = google_bench(args.build, "codec_bench", args.quick)
    records = google_bench(args.build, "records_bench", args.quick)
    net = run_network(args.build, args.quick)

    rows = []

    def row(measure, now, reference, goal, holds):
        rows.append((measure, now, reference, goal, "holds" if holds else "misses"))

    step_med = median([r["median_us"] for r in net["steps"]])
    step_p99 = median([r["p99_us"] for r in net["steps"]])
    echo_med = median([r["median_us"] for r in net["echo"]])
    echo_p99 = median([r["p99_us"] for r in net["echo"]])
    row("dialogue step round trip, median / p99",
        "%.2fx / %.2fx the echo (%.0f / %.0f us)" % (step_med / echo_med, step_p99 / echo_p99, step_med, step_p99),
        "Beast echo: %.0f / %.0f us" % (echo_med, echo_p99), "<= 1.10x / <= 1.5x",
        step_med / echo_med <= 1.10 and step_p99 / echo_p99 <= 1.5)

    step_cpu = median([r["cpu_us"] for r in net["steps"]])
    echo_cpu = median([r["cpu_us"] for r in net["echo"]])
    row("service CPU per relayed step (simulator included)",
        "%.2fx (%.1f us)" % (step_cpu / echo_cpu, step_cpu), "Beast echo: %.1f us per message" % echo_cpu,
        "<= 1.25x", step_cpu / echo_cpu <= 1.25)

    ratios = []
    for size in (200, 65536, 1048576):
        ratios.append(rate(codec, "BM_Unmask/%d" % size) / rate(codec, "BM_Memcpy/%d" % size))
    row("unmask, 200 B / 64 KiB / 1 MiB", " / ".join("%.3f" % r for r in ratios) + " x memcpy",
        "memcpy of the same bytes", ">= 0.40 / 0.30 / 0.30",
        ratios[0] >= 0.40 and ratios[1] >= 0.30 and ratios[2] >= 0.30)

    gz = rate(codec, "BM_InflateGzip/4194304") / rate(codec, "BM_ZlibInflate/4194304")
    row("gzip binary frame decode + UTF-8 check (4 MiB)", "%.2fx bare zlib inflate" % gz,
        "zlib on the same member", ">= 0.85x", gz >= 0.85)

    print_ms, bulk_ms = median(net["print"]), median(net["bulk"])
    row("4 MiB base64 \"/print\" received and written for the queue (fixed 100 ms wait excluded)",
        "%.2fx (%.0f ms)" % (print_ms / bulk_ms, print_ms), "raw TLS 4 MiB to the echo: %.0f ms" % bulk_ms,
        "<= 2.0x", print_ms / bulk_ms <= 2.0)

    t10, t999 = median(net["plan"][10]), median(net["plan"][999])
    s10, s999 = time_us(records, "BM_SequencedField/10"), time_us(records, "BM_SequencedField/999")
    row("credit payment with 999 instalment lines (141/142 each)",
        "%.0f ms = %.2fx; storing alone: %.0f us (10 lines: %.1f us)" % (t999, t999 / t10, s999, s10),
        "the payment with 10 lines: %.0f ms" % t10, "<= 1.2x the 10-line time", t999 / t10 <= 1.2)

    idle = net["idle"]
    returned = idle["returned_ms"]
    row("idle private memory (RssAnon); per idle connection; memory of finished connections",
        "%.1f MiB; %.0f KiB; %s" % (idle["idle_kib"] / 1024, idle["per_connection_kib"],
                                     "returned in %.0f ms" % returned if returned >= 0 else "kept (not back after 2 s)"),
        "-", "<= 4 MiB; <= 48 KiB; returned within 1 s",
        idle["idle_kib"] <= 4096 and idle["per_connection_kib"] <= 48 and 0 <= returned <= 1000)

    pay = sorted(net["payments"], key=lambda p: p["total_ms"])[len(net["payments"]) // 2]
    base64_mbs = rate(codec, "BM_Base64Decode/4194304") / 1e6

    lines = ["# Benchmark results", "",
             "Machine: " + machine_line() + ("; quick run" if args.quick else ""), "",
             "Release build; the service and the Beast echo pinned to CPU 0 (`taskset -c 0`), the client on "
             "CPU 1; service and echo runs alternate, %s. The machine is shared with other builds, so "
             "single figures are noisy." % ("one run each" if args.quick else "median of three runs"), "",
             "| measure | now | reference | goal | |", "|---|---|---|---|---|"]
    for r in rows:
        lines.append("| %s | %s | %s | %s | %s |" % r)
    lines += ["", "## One credit payment (simulator pauses removed), %.1f ms in all" % pay["total_ms"], "",
              "Messages to the front end, ms after the request: " +
              ", ".join("%s %.1f" % (e[1], e[0]) for e in pay["events"]), "",
              "Largest gaps between TEF log lines:", "", "| ms | after | before |", "|---|---|---|"]
    for gap, a, b in pay["phases"]:
        lines.append("| %d | %s | %s |" % (gap, a.replace("|", "/"), b.replace("|", "/")))
    lines += ["", "## Other figures", "",
              "- base64 \"/print\" decoding (clean + decode, 4 MiB): %.0f MB/s" % base64_mbs,
              "- instalment lines stored (141 and 142, n each): 10: %.1f us, 100: %.1f us, 999: %.1f us" %
              (s10, time_us(records, "BM_SequencedField/100"), s999),
              "- gzip decode 64 KiB: %.2fx bare zlib" % (rate(codec, "BM_InflateGzip/65536") /
                                                     rate(codec, "BM_ZlibInflate/65536")),
              "- reply written as wire JSON + frame: %.2f us" % time_us(codec, "BM_ReplyToFrame"), ""]
    text = "\n".join(lines)
    with open(args.results, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
