#!/usr/bin/python3
"""End-to-end printing through the real SvcKelvraSiTef: documents sent over TLS to "/print" go
through the service's print queue, pdfprint (for PDF) or the receipt drawing (for layout
documents), and land on a private cupsd whose queue writes to a file.

    KELVRA_EXE=/path/to/SvcKelvraSiTef KELVRA_PDFPRINT=/path/to/pdfprint \
        CLISITEF_SIM=/path/to/libclisitef.so /usr/bin/python3 print_e2e.py -v
"""
import asyncio
import base64
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import jwt
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
sys.path.insert(0, harness.TOOLS)
import private_cupsd  # noqa: E402 - the tools folder is not a package

EXE = os.environ.get("KELVRA_EXE", "")
PDFPRINT = os.environ.get("KELVRA_PDFPRINT", "")
SIM = os.environ.get("CLISITEF_SIM", "")
SECRET = "e2e-print-secret-0123456789abcdefghijklmn"
WAIT = 30
# A request the router refuses at once: its error marks the end of the replies to what was sent
# before it, since an accepted print request gets no reply at all.
SENTINEL = {"type": "marca"}
SENTINEL_REPLY = {"type": "error", "message": "Campo route nao encontrado."}

LAYOUT = """<?xml version="1.0" encoding="UTF-8"?>
<receipt>
  <title size="double">Kelvra</title>
  <hr/>
  <row bold="true"><left>Cartão crédito</left><right>R$ 12,34</right></row>
  <line>Transação <bold>aprovada</bold></line>
  <inverse>Via do cliente</inverse>
  <feed lines="2"/>
  <cut/>
</receipt>
""".encode("utf-8")


def make_pdf(text):
    """A one-page PDF with one line of text, its cross-reference table computed."""
    content = b"BT /F1 10 Tf 10 100 Td (" + text.encode("latin-1") + b") Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 164 200] /Resources << /Font << /F1 5 0 R >> >>"
        b" /Contents 4 0 R >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def px(mm):
    """Millimetres in dots of the queue's resolution."""
    return round(mm * private_cupsd.DPI / 25.4)


class Ink:
    """A picture's size and the box of its dark dots, from netpbm bytes (P4, P5 or P6)."""

    # Each byte as text: "#" for a dark dot, "." for a light one (eight of them for a P4 byte).
    _GREY = bytes(ord("#") if v < 128 else ord(".") for v in range(256))
    _BITS = [bytes(ord("#") if v >> (7 - i) & 1 else ord(".") for i in range(8)) for v in range(256)]

    def __init__(self, netpbm):
        # The header ends with one white-space byte; the dots follow, white-space bytes included.
        header = re.match(rb"(P4)\s+(\d+)\s+(\d+)\s|(P[56])\s+(\d+)\s+(\d+)\s+255\s", netpbm)
        assert header, netpbm[:20]
        magic = header.group(1) or header.group(4)
        self.width, self.height = (int(v) for v in (header.group(2, 3) if header.group(1) else header.group(5, 6)))
        pixels = netpbm[header.end():]
        if magic == b"P4":
            stride = (self.width + 7) // 8
            rows = [b"".join(self._BITS[v] for v in pixels[y * stride:(y + 1) * stride])[:self.width]
                    for y in range(self.height)]
        else:
            step = 3 if magic == b"P6" else 1
            stride = self.width * step
            rows = [pixels[y * stride:(y + 1) * stride:step].translate(self._GREY) for y in range(self.height)]
        inked = [y for y, row in enumerate(rows) if b"#" in row]
        self.top, self.bottom = (inked[0], inked[-1]) if inked else (None, None)
        self.left = min((rows[y].find(b"#") for y in inked), default=None)
        self.right = max((rows[y].rfind(b"#") for y in inked), default=None)

    def box(self):
        return (self.left, self.top, self.right, self.bottom)


class PdfPage:
    """The first page of a PDF: its size in dots of the queue's resolution, the dots of its only
    picture as they are stored, and the page as a renderer draws it (which may place a picture
    one dot off, losing an edge row)."""

    def __init__(self, pdf):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "page.pdf")
            with open(path, "wb") as f:
                f.write(pdf)
            info = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True, timeout=60).stdout
            size = re.search(r"Page size:\s+([\d.]+) x ([\d.]+) pts", info).groups()
            self.width, self.height = (round(float(v) * private_cupsd.DPI / 72) for v in size)
            subprocess.run(["pdfimages", "-f", "1", "-l", "1", path, os.path.join(d, "picture")], check=True, timeout=60)
            pictures = sorted(glob.glob(os.path.join(d, "picture-*")))
            self.picture = None
            if len(pictures) == 1:
                with open(pictures[0], "rb") as f:
                    self.picture = Ink(f.read())
            self.rendered = Ink(subprocess.run(
                ["pdftoppm", "-gray", "-singlefile", "-scale-to-x", str(self.width), "-scale-to-y", str(self.height),
                 path], capture_output=True, check=True, timeout=60).stdout)


def wrapped_base64(data, width=76):
    text = base64.b64encode(data).decode()
    return "\r\n".join(text[i:i + width] for i in range(0, len(text), width))


def print_request(file_type, data):
    return {"route": "/print", "type": "print", "data": data, "file_type": file_type}


def error(text):
    return {"type": "error", "message": text}


class PrintE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not EXE or not os.access(EXE, os.X_OK):
            raise unittest.SkipTest("KELVRA_EXE does not name the service executable")
        if not PDFPRINT or not os.access(PDFPRINT, os.X_OK):
            raise unittest.SkipTest("KELVRA_PDFPRINT does not name the pdfprint program")
        if not SIM or not os.path.isfile(SIM):
            raise unittest.SkipTest("CLISITEF_SIM does not name the simulator library")
        cls.cupsd = private_cupsd.PrivateCupsd()
        reason = cls.cupsd.start()
        if reason:
            cls.cupsd.stop()
            raise unittest.SkipTest("a private cupsd cannot run here: " + reason)
        cls.service = harness.Service(EXE, sim=SIM, prefix="kelvra-e2e-print-")
        cls.sections = {"sitef": {"printer": private_cupsd.QUEUE, "pdv_number": 5},
                        "security": {"jwt_secret": SECRET}}
        cls.service.sections = {k: dict(v) for k, v in cls.sections.items()}
        # The service's own temporary folder, so that data folders left behind would be seen.
        cls.tmp = os.path.join(cls.service.home, "tmp")
        os.makedirs(cls.tmp)
        cls.service.env = {"CUPS_SERVER": cls.cupsd.socket, "TMPDIR": cls.tmp}
        cls.pdfprint = os.path.join(cls.service.home, "pdfprint")
        shutil.copy(PDFPRINT, cls.pdfprint)
        try:
            cls.service.start()
        except BaseException:
            cls.service.stop()
            cls.cupsd.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        code = cls.service.stop(keep_home=True)
        log = cls.service.service_log()
        shutil.rmtree(cls.service.home, ignore_errors=True)
        cls.cupsd.stop()
        harness.check_ended_cleanly(code)
        for line in ("[Impressora] Finalizando fila de impressão", "[Impressora] Thread de impressão finalizada"):
            if line not in log:
                raise AssertionError("the service log lacks %r:\n%s" % (line, log))

    def setUp(self):
        self.log_start = len(self.service.service_log())
        self.jobs_before = len(self.cupsd.completed_jobs())

    # ---- helpers -------------------------------------------------------------------------------

    def new_log(self):
        return self.service.service_log()[self.log_start:]

    def write_ini(self, sections):
        harness.write_ini(self.service.ini_path + ".tmp", sections)
        os.replace(self.service.ini_path + ".tmp", self.service.ini_path)

    def temporary_files(self):
        return glob.glob(os.path.join(self.service.home, "*_Temp.*")) + \
            glob.glob(os.path.join(self.tmp, "SumatraPDF_*"))

    def exchange(self, requests, session=False):
        """Sends each request on one connection (after a session start when asked) and returns, for
        each, the raw replies it got before the sentinel's error."""
        async def go():
            async with websockets.connect(self.service.url(), ssl=self.service.client_context(),
                                          open_timeout=WAIT, ping_interval=None, max_size=None) as ws:
                if session:
                    await self.start_session(ws)
                out = []
                for request in requests:
                    await ws.send(json.dumps(request))
                    await ws.send(json.dumps(SENTINEL))
                    replies = []
                    while True:
                        raw = await asyncio.wait_for(ws.recv(), WAIT)
                        if raw.startswith("{") and json.loads(raw) == SENTINEL_REPLY:
                            break
                        replies.append(raw)
                    out.append(replies)
                return out
        return asyncio.run(go())

    async def start_session(self, ws):
        claims = {"secctional_code": "15", "ip_address": "127.0.0.1", "store_code": "00000001",
                  "additional_parameters": "", "operator": "operador", "sale_id": 42, "company_id": 7,
                  "callback_url": "https://127.0.0.1:9"}
        await ws.send(json.dumps({"route": "/session/start", "type": "session",
                                  "token": jwt.encode(claims, SECRET, algorithm="HS256")}))
        while True:
            msg = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
            if msg["type"] != "message":
                self.assertEqual(msg.get("status"), "created", msg)
                return

    def printed(self, queued_line_count):
        """Waits until the queue has finished (or given up on) the files it took in this test and
        returns their paths."""
        def queued():
            return re.findall(r"\] \[Impressora\] Arquivo adicionado na fila: (.+)", self.new_log())
        self.assertTrue(harness.wait_until(lambda: len(queued()) >= queued_line_count), self.new_log())
        files = queued()
        self.assertEqual(len(files), queued_line_count, self.new_log())
        for f in files:
            def done():
                log = self.new_log()
                return "[Impressora] Impressão concluída: " + f in log or "[Impressora] Erro ao imprimir %s - " % f in log
            self.assertTrue(harness.wait_until(done, timeout=60), self.new_log())
        return files

    def new_jobs(self, count):
        jobs = self.cupsd.wait_for_completed_jobs(self.jobs_before + count)[self.jobs_before:]
        self.assertEqual(len(jobs), count, jobs)
        for job in jobs:
            self.assertEqual(job.state, "completed", (job, self.cupsd.error_log()[-4000:]))
        return jobs

    def assert_log_in_order(self, log, lines):
        at = 0
        for line in lines:
            found = log.find(line, at)
            self.assertGreaterEqual(found, 0, "%r missing after position %d in:\n%s" % (line, at, log))
            at = found + len(line)

    # ---- tests ---------------------------------------------------------------------------------

    def test_pdf_and_layout_document_printed_through_the_queue(self):
        pdf = make_pdf("Kelvra print e2e")
        replies = self.exchange([
            print_request("pdf", "data:application/pdf;base64," + wrapped_base64(pdf)),
            print_request("gdi", base64.b64encode(LAYOUT).decode()),
        ], session=True)
        self.assertEqual(replies, [[], []])

        pdf_file, gdi_file = self.printed(2)
        home = re.escape(os.path.join(self.service.home, ""))
        self.assertRegex(pdf_file, "^" + home + r"\d{1,7}_Temp\.pdf$")
        self.assertRegex(gdi_file, "^" + home + r"\d{1,7}_Temp\.gdi$")
        self.assertEqual(self.temporary_files(), [])

        pdf_job, gdi_job = self.new_jobs(2)
        self.assertEqual(pdf_job.title, os.path.basename(pdf_file))
        self.assertEqual(pdf_job.document, pdf)
        self.assertEqual(gdi_job.title, "Cupom Fiscal")
        self.assertTrue(gdi_job.document.startswith(b"%PDF-"), gdi_job.document[:40])
        self.assertTrue(harness.wait_until(lambda: os.path.getsize(self.cupsd.output) > 0
                                           if os.path.exists(self.cupsd.output) else False))
        with open(self.cupsd.output, "rb") as f:
            self.assertTrue(f.read().startswith(b"%PDF-"))

        log = self.new_log()
        self.assert_log_in_order(log, [
            "[Impressora] Arquivo adicionado na fila: " + pdf_file,
            "[Impressora] Iniciando impressão: " + pdf_file,
            "[Impressora] Impressão concluída: " + pdf_file,
        ])
        self.assert_log_in_order(log, [
            "[Impressora] Arquivo adicionado na fila: " + gdi_file,
            "[Impressora] Iniciando impressão: " + gdi_file,
            '[Impressora] Iniciando impressao em "Recibo"...',
            "[Impressora] Impresso com sucesso em: Recibo",
            "[Impressora] Impressão concluída: " + gdi_file,
        ])
        for bad in ("Erro", "Aviso", "ExitCode", "Timeout"):
            self.assertNotIn(bad, log)

    def test_queue_started_with_the_service(self):
        log = self.service.service_log()
        self.assert_log_in_order(log, ["[Impressora] Fila de impressão criada",
                                       "[Impressora] Thread de impressão iniciada"])

    def test_no_printer_configured_refuses_every_file_type(self):
        self.addCleanup(self.write_ini, self.service.sections)
        for printer in (None, ""):
            sections = {k: dict(v) for k, v in self.service.sections.items()}
            if printer is None:
                del sections["sitef"]["printer"]
            else:
                sections["sitef"]["printer"] = printer
            self.write_ini(sections)
            with self.subTest(printer=printer):
                replies = self.exchange([print_request("pdf", base64.b64encode(make_pdf("x")).decode()),
                                         print_request("gdi", base64.b64encode(LAYOUT).decode())])
                self.assertEqual([[json.loads(r) for r in rs] for rs in replies],
                                 [[error("Impressora não definida.")]] * 2)
        self.assertEqual(self.temporary_files(), [])
        self.assertNotIn("Arquivo adicionado na fila", self.new_log())

    def test_missing_pdfprint_refuses_pdf_but_not_layout_documents(self):
        away = self.pdfprint + ".away"
        os.rename(self.pdfprint, away)
        self.addCleanup(os.rename, away, self.pdfprint)
        replies = self.exchange([print_request("pdf", base64.b64encode(make_pdf("x")).decode()),
                                 print_request("gdi", base64.b64encode(LAYOUT).decode())])
        self.assertEqual([json.loads(r) for r in replies[0]], [error("pdfprint não localizado.")])
        self.assertEqual(replies[1], [])
        gdi_file, = self.printed(1)
        self.assertTrue(gdi_file.endswith("_Temp.gdi"), gdi_file)
        job, = self.new_jobs(1)
        self.assertEqual(job.title, "Cupom Fiscal")
        self.assertEqual(self.temporary_files(), [])

    def test_undecodable_data_is_reported_and_leaves_no_file(self):
        for data in ("@@@@", "QUJD=", "QUJDR", "data:application/pdf;base64,JVBE*i0x"):
            for file_type in ("pdf", "gdi"):
                with self.subTest(data=data, file_type=file_type):
                    replies, = self.exchange([print_request(file_type, data)])
                    self.assertEqual(len(replies), 2, replies)
                    self.assertTrue(replies[0].startswith("Erro na conversão do arquivo: Base64 inválido"), replies)
                    self.assertEqual(json.loads(replies[1]), error("Arquivo convertido não localizado."))
                    self.assertIn("] " + replies[0], self.new_log())
        self.assertEqual(self.temporary_files(), [])
        self.assertNotIn("Arquivo adicionado na fila", self.new_log())

    def test_printing_failures_reach_only_the_log(self):
        replies = self.exchange([
            print_request("pdf", base64.b64encode(b"not a PDF at all").decode()),
            print_request("gdi", base64.b64encode(b"<receipt><title>aberto").decode()),
        ])
        self.assertEqual(replies, [[], []])
        pdf_file, gdi_file = self.printed(2)
        log = self.new_log()
        self.assertIn("[Impressora] Processo encerrado com erro (ExitCode: 1)", log)
        self.assertIn('Cmd: "%s" -print-to "Recibo" -print-settings "noscale" -silent -exit-when-done -data-dir "%s'
                      % (self.pdfprint, os.path.join(self.tmp, "SumatraPDF_")), log)
        self.assertIn("pdfprint: o arquivo não é um PDF: " + pdf_file, self.service.console())
        self.assertIn("[Impressora] Erro ao imprimir %s - XML inválido: " % gdi_file, log)
        self.assertNotIn("Impresso com sucesso", log)
        # Neither file stays behind, whatever became of its job.
        self.assertEqual(self.temporary_files(), [])
        self.assertEqual(self.cupsd.completed_jobs()[self.jobs_before:], [])

    def test_receipt_drawn_in_the_printable_area_on_paper_of_its_own_length(self):
        left_mm, right_mm = private_cupsd.MARGINS_MM
        paper = px(private_cupsd.PAPER_WIDTH_MM)
        # A band across the printable width; a short receipt and one longer than the queue's
        # default paper (297 mm), which ends with the feed's mark at the page's left edge.
        for feeds in (2, 160):
            with self.subTest(feeds=feeds):
                self.jobs_before = len(self.cupsd.completed_jobs())
                self.log_start = len(self.service.service_log())
                layout = '<receipt><inverse>PAGO</inverse><feed lines="%d"/></receipt>' % feeds
                replies = self.exchange([print_request("gdi", base64.b64encode(layout.encode()).decode())])
                self.assertEqual(replies, [[]])
                self.printed(1)
                job, = self.new_jobs(1)
                drawn = PdfPage(job.document)
                # The page is one picture of the paper's width and the receipt's length.
                self.assertIsNotNone(drawn.picture)
                self.assertEqual((drawn.picture.width, drawn.picture.height), (drawn.width, drawn.height))
                self.assertAlmostEqual(drawn.width, paper, delta=1)
                self.assertGreater(drawn.height, 30 * feeds)
                dots = drawn.picture
                # Ink starts at the left printable margin (the feed's mark at the page's left
                # edge) and stays inside the printable area.
                self.assertEqual(dots.left, px(left_mm))
                self.assertLess(dots.right, paper - px(right_mm))
                # The page ends where the receipt does: the feed's mark is on its last row.
                self.assertEqual((dots.top, dots.bottom), (0, dots.height - 1))
                # What the queue's filter made of it: the same page, neither moved nor scaled.
                with open(self.cupsd.output, "rb") as f:
                    printed = PdfPage(f.read())
                self.assertAlmostEqual(printed.width, drawn.width, delta=5)
                self.assertAlmostEqual(printed.height, drawn.height, delta=5)
                for got, want in zip(printed.rendered.box(), drawn.rendered.box()):
                    self.assertAlmostEqual(got, want, delta=4, msg=(printed.rendered.box(), drawn.rendered.box()))

    def test_text_invalid_in_its_encoding_is_a_parse_error_and_prints_nothing(self):
        layout = "<receipt><title>Transação</title></receipt>".encode("latin-1")  # no declaration
        replies = self.exchange([print_request("gdi", base64.b64encode(layout).decode())])
        self.assertEqual(replies, [[]])
        gdi_file, = self.printed(1)
        log = self.new_log()
        self.assertIn("[Impressora] Erro ao imprimir %s - XML inválido: " % gdi_file, log)
        self.assertNotIn("Impresso com sucesso", log)
        self.assertEqual(self.temporary_files(), [])
        self.assertEqual(self.cupsd.completed_jobs()[self.jobs_before:], [])

    def test_request_checks(self):
        good = base64.b64encode(LAYOUT).decode()
        cases = [
            ({"route": "/print", "type": "imprimir", "data": good, "file_type": "gdi"},
             "Campo type diferente de print."),
            (print_request("gdi", " \r\n "), "Campo \"data\" não foi preenchido."),
            (print_request("PDF", good), "Tipo do arquivo inválido. Valor permitido [pdf,gdi]"),
            (print_request("txt", good), "Tipo do arquivo inválido. Valor permitido [pdf,gdi]"),
            ({"route": "/print", "type": "print", "data": good}, "Erro ao imprimir: Campo file_type nao encontrado."),
        ]
        replies = self.exchange([request for request, _ in cases])
        for (request, text), got in zip(cases, replies):
            with self.subTest(request=request):
                self.assertEqual([json.loads(r) for r in got], [error(text)])
        self.assertEqual(self.temporary_files(), [])


if __name__ == "__main__":
    unittest.main()
