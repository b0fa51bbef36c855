#!/usr/bin/env python3
"""Writes test archives the ZIP layer must refuse or decode.

usage: make_zip.py OUT KIND
  evil-parent | evil-absolute | evil-backslash | symlink : a hostile entry name or link
  zstd | zstd-badcrc : one Zstandard entry (method 93) holding word/document.xml
  bomb : one highly compressible entry of 4 MiB
  huge-docx : word/document.xml inflates to 1.5 GiB from 1.5 MB (1000 times)
  huge-xlsx : the sheet inflates to 1.5 GiB from 4.7 MB, below the ratio check
  lying-docx | lying-xlsx : the same part, stating a size of 4000 bytes
  many-pptx : 300 slides of 4 MiB each, every one too small for the single-entry ratio check
  encrypted : an OLE compound file holding EncryptionInfo and EncryptedPackage streams
"""
import struct, subprocess, sys, zipfile, zlib

out, kind = sys.argv[1], sys.argv[2]
CT = ('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="xml" ContentType="application/xml"/></Types>')


def repeated_deflate(prefix, chunk, count, suffix):
    """Raw deflate of prefix + chunk * count + suffix without building it: after
    a full flush the compressor forgets its history, so every chunk packs to the
    same bytes. Returns (packed, crc, size)."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = c.compress(prefix) + c.flush(zlib.Z_FULL_FLUSH)
    one = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    two = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    assert one == two
    packed = head + one * count + c.compress(suffix) + c.flush()
    crc = zlib.crc32(prefix)
    for _ in range(count):
        crc = zlib.crc32(chunk, crc)
    crc = zlib.crc32(suffix, crc)
    return packed, crc & 0xFFFFFFFF, len(prefix) + len(chunk) * count + len(suffix)


def raw_zip(path, entries):
    """entries: (name, text) stored, or (name, (packed, crc, size)) deflated."""
    body, central = b"", b""
    for name, data in entries:
        n = name.encode()
        if isinstance(data, tuple):
            method, (packed, crc, size) = 8, data
        else:
            method, packed = 0, data.encode()
            crc, size = zlib.crc32(packed) & 0xFFFFFFFF, len(packed)
        local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, len(packed), size, len(n), 0)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x21, crc, len(packed), size,
                               len(n), 0, 0, 0, 0, 0, len(body)) + n
        body += local + n + packed
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(body), 0)
    with open(path, "wb") as f:
        f.write(body + central + end)


def rels(*targets):
    items = "".join('<Relationship Id="rId%d" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                    'relationships/%s" Target="%s"/>' % (i + 1, t, p) for i, (t, p) in enumerate(targets))
    return '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">%s</Relationships>' % items


W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
S = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
R = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
P = 'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'


def fill(unit):
    """Whole copies of unit, just under 1 MiB."""
    return unit * ((1 << 20) // len(unit))


if kind.startswith("huge-") or kind.startswith("lying-"):
    fmt = kind.split("-")[1]
    if fmt == "docx":
        part = repeated_deflate(("<w:document %s><w:body><w:p><w:r><w:t>" % W).encode(), b"A" * (1 << 20), 1536,
                                b"</w:t></w:r></w:p></w:body></w:document>")
        skeleton = [("_rels/.rels", rels(("officeDocument", "word/document.xml")))]
        name = "word/document.xml"
    else:
        part = repeated_deflate(("<worksheet %s><sheetData>" % S).encode(),
                                fill(b'<row><c t="inlineStr"><is><t>Lorem ipsum</t></is></c></row>'), 1536,
                                b"</sheetData></worksheet>")
        skeleton = [("_rels/.rels", rels(("officeDocument", "xl/workbook.xml"))),
                    ("xl/workbook.xml", '<workbook %s %s><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets>'
                                        '</workbook>' % (S, R)),
                    ("xl/_rels/workbook.xml.rels", rels(("worksheet", "worksheets/sheet1.xml")))]
        name = "xl/worksheets/sheet1.xml"
    if kind.startswith("lying-"):
        part = (part[0], part[1], 4000)
    raw_zip(out, [("[Content_Types].xml", CT)] + skeleton + [(name, part)])
    sys.exit(0)

if kind == "many-pptx":
    slide = repeated_deflate(("<p:sld %s><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" % P).encode(),
                             b"A" * (1 << 20), 4, b"</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>")
    count = 300
    ids = "".join('<p:sldId id="%d" r:id="rId%d"/>' % (256 + i, i + 1) for i in range(count))
    entries = [("[Content_Types].xml", CT), ("_rels/.rels", rels(("officeDocument", "ppt/presentation.xml"))),
               ("ppt/presentation.xml", "<p:presentation %s %s><p:sldIdLst>%s</p:sldIdLst></p:presentation>" % (P, R, ids)),
               ("ppt/_rels/presentation.xml.rels", rels(*[("slide", "slides/slide%d.xml" % (i + 1)) for i in range(count)]))]
    entries += [("ppt/slides/slide%d.xml" % (i + 1), slide) for i in range(count)]
    raw_zip(out, entries)
    sys.exit(0)

if kind == "encrypted":
    # Compound file v3: header, one FAT sector, one directory sector, then
    # EncryptionInfo and EncryptedPackage as 4096-byte streams (8 sectors each).
    free, end_chain, fat_sect, none = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFF
    header = (b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + b"\0" * 16 +
              struct.pack("<HHHHH6xIIIIIIIII", 0x3E, 3, 0xFFFE, 9, 6, 0, 1, 1, 0, 4096, end_chain, 0, end_chain, 0))
    header += struct.pack("<I", 0) + struct.pack("<I", free) * 108
    fat = [fat_sect, end_chain] + list(range(3, 10)) + [end_chain] + list(range(11, 18)) + [end_chain]
    fat += [free] * (128 - len(fat))

    def entry(name, kind_, child, right, start, size):
        n = (name + "\0").encode("utf-16-le") if name else b""
        return (n.ljust(64, b"\0") + struct.pack("<HBBIII", len(n), kind_, 1, none, right, child) + b"\0" * 36 +
                struct.pack("<IQ", start, size))

    directory = (entry("Root Entry", 5, 1, none, end_chain, 0) + entry("EncryptionInfo", 2, none, 2, 2, 4096) +
                 entry("EncryptedPackage", 2, none, none, 10, 4096) + entry("", 0, none, none, 0, 0))
    with open(out, "wb") as f:
        f.write(header + struct.pack("<128I", *fat) + directory + b"\x5A" * (16 * 512))
    sys.exit(0)
if kind.startswith("evil") or kind == "symlink" or kind == "bomb":
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CT)
        if kind == "evil-parent":
            z.writestr("../escaped.xml", "<a/>")
        elif kind == "evil-absolute":
            z.writestr(zipfile.ZipInfo("/tmp/absolute-escape.xml"), "<a/>")
        elif kind == "evil-backslash":
            z.writestr("word\\..\\..\\escaped.xml", "<a/>")
        elif kind == "symlink":
            info = zipfile.ZipInfo("word/link.xml")
            info.create_system = 3
            info.external_attr = (0o120777 << 16)
            z.writestr(info, "/etc/passwd")
        elif kind == "bomb":
            z.writestr("word/media/big.bin", b"\0" * (4 << 20))
    sys.exit(0)

# A hand-written archive: one entry stored with method 93.
data = b'<w:document xmlns:w="w"><w:body><w:p/></w:body></w:document>' * 50
packed = subprocess.run(["zstd", "-q", "-c", "-19"], input=data, capture_output=True, check=True).stdout
crc = zlib.crc32(data) & 0xFFFFFFFF
if kind == "zstd-badcrc":
    crc ^= 1
name = b"word/document.xml"
local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, 93, 0, 0x21, crc, len(packed), len(data), len(name), 0) + name
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, 93, 0, 0x21, crc, len(packed), len(data),
                      len(name), 0, 0, 0, 0, 0, 0) + name
body = local + packed
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(body), 0)
with open(out, "wb") as f:
    f.write(body + central + end)
