"""Plain text PDFs for the PDF benchmarks, written directly with the
standard Helvetica font, so no other program is needed to make them."""
import random


def write_text_pdf(path, pages, seed, words, extra_ops=()):
    """48 lines of random words on each A4 page, then the page's extra
    drawing operators."""
    rnd = random.Random(seed)
    objs = []

    def add(body):
        objs.append(body)
        return len(objs)

    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    contents = []
    for p in range(pages):
        ops = ["BT /F1 11 Tf 14 TL 56 800 Td", f"(Page {p + 1}) Tj T*"]
        ops += [f"({' '.join(rnd.choice(words) for _ in range(12))}) Tj T*" for _ in range(48)]
        ops += ["ET", *extra_ops]
        data = "\n".join(ops).encode()
        contents.append(add(b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"))
    pages_id = len(objs) + pages + 1
    kids = [add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 %d 0 R >> >> "
                b"/Contents %d 0 R >>" % (pages_id, font, c)) for c in contents]
    add(b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), len(kids)))
    root = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
    _write_pdf(path, objs, root)


def _write_pdf(path, objs, root):
    """The objects (numbered from 1) with their cross-reference table."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, root, xref)
    with open(path, "wb") as f:
        f.write(out)


def _run_length(row):
    out = bytearray()
    at = 0
    while at < len(row):
        n = 1
        while at + n < len(row) and n < 128 and row[at + n] == row[at]:
            n += 1
        out += bytes((0 if n == 1 else 257 - n, row[at]))
        at += n
    return bytes(out)


def write_image_pdf(path, img_w, img_h, w=612, h=792):
    """One page drawn whole from an 8-bit grey image of black and white
    stripes, run-length encoded: a huge image in a small file."""
    column, band = max(1, img_w // 20), max(1, img_h // 40)
    even = bytes(255 if (x // column) % 2 else 0 for x in range(img_w))
    rows = (_run_length(even), _run_length(bytes(255 - b for b in even)))
    data = b"".join(rows[(y // band) % 2] for y in range(img_h)) + bytes((128,))
    ops = b"q %d 0 0 %d 0 0 cm /Im1 Do Q" % (w, h)
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /Im1 4 0 R >> >> "
            b"/Contents 5 0 R >>" % (w, h),
            b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray /BitsPerComponent 8 "
            b"/Filter /RunLengthDecode /Length %d >>\nstream\n" % (img_w, img_h, len(data)) + data + b"\nendstream",
            b"<< /Length %d >>\nstream\n" % len(ops) + ops + b"\nendstream"]
    _write_pdf(path, objs, 1)
