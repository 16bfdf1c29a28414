#!/usr/bin/python3
"""The web POS page in Debian's chromium: the real service with the CliSiTef simulator, the mock
sales back end serving the page and its tokens over HTTPS, and tests/browser/pos_page.mjs
clicking through it with playwright-core. Screenshots go to $KELVRA_ARTEFACTS. As in the demo,
the service prints on a private cupsd's queue whose jobs land as PDF files in a folder, which the
back end shows to the page.

    KELVRA_EXE=... CLISITEF_SIM=... KELVRA_PDFPRINT=... KELVRA_ARTEFACTS=build/.../browser \
        /usr/bin/python3 browser_e2e.py -v
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
sys.path.insert(0, harness.TOOLS)
import private_cupsd  # noqa: E402 - the tools folder is not a package

EXE = os.environ.get("KELVRA_EXE", "")
SIM = os.environ.get("CLISITEF_SIM", "")
PDFPRINT = os.environ.get("KELVRA_PDFPRINT", "")
SECRET = "e2e-browser-secret-0123456789abcdefghijkl"
BROWSER_TESTS = os.path.join(harness.ROOT, "tests", "browser")
NODE = "/usr/bin/node"


class BrowserE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.skip_unless_built(EXE, SIM)
        # scripts/setup installs these; a missing one is a failure, not a reason to skip.
        for need in ("/usr/bin/chromium", "/usr/bin/zbarimg", NODE,
                     os.path.join(BROWSER_TESTS, "node_modules", "playwright-core")):
            if not os.path.exists(need):
                raise AssertionError(need + " is missing: run scripts/setup")
        cls.service = harness.Service(EXE, sim=SIM, prefix="kelvra-e2e-browser-",
                                      ini={"sitef": {"printer": private_cupsd.QUEUE}})
        cls.printed = os.path.join(cls.service.home, "impressos")
        cls.cupsd = private_cupsd.PrivateCupsd(paper_mm=80, margins_mm=(0, 0), dpi=203, output_dir=cls.printed)
        reason = cls.cupsd.start()
        if reason:
            cls.cupsd.stop()
            raise AssertionError("the demo's printer cannot run: " + reason)
        cls.service.env["CUPS_SERVER"] = cls.cupsd.socket
        # PDF documents are printed by pdfprint beside the service, as in the demo's run/.
        shutil.copy(PDFPRINT, os.path.join(cls.service.home, "pdfprint"))
        cls.backend = harness.Backend(SECRET, cls.service.home)
        web = ["--web", os.path.join(harness.ROOT, "web"), "--service-url", "wss://127.0.0.1:%d" % cls.service.port,
               "--printed", cls.printed, "--printed-dpi", "203"]
        try:
            harness.start_with_backend(cls.service, cls.backend, SECRET, 4, web)
        except Exception:
            cls.cupsd.stop()
            raise
        os.makedirs(cls.service.dll, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        try:
            harness.stop_with_backend(cls.service, cls.backend)
        finally:
            cls.cupsd.stop()

    def test_vendored_qr_library_is_the_locked_package(self):
        with open(os.path.join(harness.ROOT, "web", "vendor", "qrcode-generator", "qrcode.mjs"), "rb") as f:
            vendored = f.read()
        with open(os.path.join(BROWSER_TESTS, "node_modules", "qrcode-generator", "dist", "qrcode.mjs"), "rb") as f:
            self.assertEqual(vendored, f.read())

    def test_operator_flows_in_chromium(self):
        artefacts = os.environ.get("KELVRA_ARTEFACTS") or tempfile.mkdtemp(prefix="kelvra-browser-")
        env = dict(os.environ, PAGE_URL=self.backend.url, ARTEFACTS=artefacts,
                   SCENARIO_FILE=os.path.join(self.service.dll, "clisitef-sim.json"), PRINTED_DIR=self.printed,
                   PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1", PLAYWRIGHT_BROWSERS_PATH="0")
        run = subprocess.run([NODE, "--test", "--test-reporter=tap", "pos_page.mjs"], cwd=BROWSER_TESTS,
                             env=env, capture_output=True, text=True, timeout=240)
        print(run.stdout[-6000:], run.stderr[-4000:], "screenshots in " + artefacts, sep="\n")
        self.assertEqual(run.returncode, 0, "browser flows failed; see the output above")


if __name__ == "__main__":
    unittest.main()
