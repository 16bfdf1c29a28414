#!/usr/bin/python3
"""Draws the pictures of docs/layout.md from the examples on that page, with the renderer's own
preview (pdfprint -preview), on 58 mm paper at 203 dpi.

An example is a fenced block whose info string reads "xml layout=NAME"; its picture is
docs/layout/NAME.png, shown on the page right after it.

    tools/layout_pictures.py build/debug/tools/pdfprint/pdfprint            # writes the pictures
    tools/layout_pictures.py build/debug/tools/pdfprint/pdfprint --check    # exit 1 when one differs

--check compares pixels (not PNG bytes), and also that every example has its picture on the page,
that no picture is left without an example, and that the "sample-receipt" example is
web/sample-receipt.xml.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOC = os.path.join(ROOT, "docs", "layout.md")
PICTURES = os.path.join(ROOT, "docs", "layout")
SAMPLE = os.path.join(ROOT, "web", "sample-receipt.xml")
PAPER = ["-paper-mm", "58", "-dpi", "203"]
EXAMPLE = re.compile(r"^```xml layout=(?P<name>[a-z0-9-]+)\n(?P<body>.*?)^```$", re.S | re.M)


def examples(text):
    return [(m.group("name"), m.group("body")) for m in EXAMPLE.finditer(text)]


def draw(pdfprint, layout, png):
    with tempfile.NamedTemporaryFile("w", suffix=".xml", encoding="utf-8", delete=False) as f:
        f.write(layout)
    try:
        run = subprocess.run([pdfprint, "-preview", f.name, png] + PAPER, capture_output=True, text=True)
    finally:
        os.unlink(f.name)
    if run.returncode != 0:
        raise RuntimeError("pdfprint -preview failed: " + run.stderr)


def pixels(path):
    """(width, height, rows of RGB bytes) of an 8-bit, non-interlaced PNG (what cairo writes)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(path + ": not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    if depth != 8 or interlace:
        raise ValueError(path + ": only 8-bit non-interlaced PNG files are read here")
    raw, stride, rows, prev = zlib.decompress(idat), width * channels, [], bytearray(width * channels)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        prev = line
        if channels >= 3:
            rows.append(bytes(v for x in range(width) for v in line[x * channels:x * channels + 3]))
        else:
            rows.append(bytes(v for x in range(width) for v in (line[x * channels],) * 3))
    return width, height, rows


def problems(pdfprint, text):
    found = []
    names = [name for name, _ in examples(text)]
    if len(set(names)) != len(names):
        found.append("an example name is used twice")
    for name, body in examples(text):
        picture = os.path.join(PICTURES, name + ".png")
        if "(layout/%s.png)" % name not in text:
            found.append("%s: the page does not show layout/%s.png" % (name, name))
        if not os.path.exists(picture):
            found.append("%s: %s is missing (run tools/layout_pictures.py)" % (name, picture))
            continue
        with tempfile.TemporaryDirectory(prefix="kelvra-layout-") as tmp:
            drawn = os.path.join(tmp, name + ".png")
            draw(pdfprint, body, drawn)
            want, got = pixels(picture), pixels(drawn)
        if want[:2] != got[:2]:
            found.append("%s: the picture is %dx%d, the renderer draws %dx%d" % ((name,) + want[:2] + got[:2]))
        elif want[2] != got[2]:
            row = next(y for y, (a, b) in enumerate(zip(want[2], got[2])) if a != b)
            found.append("%s: the picture differs from what the renderer draws from row %d on" % (name, row))
    for stray in sorted(set(f[:-4] for f in os.listdir(PICTURES) if f.endswith(".png")) - set(names)):
        found.append("layout/%s.png belongs to no example" % stray)
    sample = dict(examples(text)).get("sample-receipt")
    with open(SAMPLE, encoding="utf-8") as f:
        if sample is None or sample.strip() != f.read().strip():
            found.append("the sample-receipt example is not web/sample-receipt.xml")
    return found


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    pdfprint = argv[1]
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    if "--check" in argv:
        found = problems(pdfprint, text)
        for p in found:
            print("layout_doc: " + p, file=sys.stderr)
        return 1 if found else 0
    os.makedirs(PICTURES, exist_ok=True)
    for name, body in examples(text):
        draw(pdfprint, body, os.path.join(PICTURES, name + ".png"))
        print("docs/layout/%s.png" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
