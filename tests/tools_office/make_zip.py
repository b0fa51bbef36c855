#!/usr/bin/env python3
"""Writes test archives the ZIP layer must refuse or decode.

usage: make_zip.py OUT KIND
  evil-parent | evil-absolute | evil-backslash | symlink : a hostile entry name or link
  zstd | zstd-badcrc : one Zstandard entry (method 93) holding word/document.xml
  bomb : one highly compressible entry of 4 MiB
"""
import struct, subprocess, sys, zipfile, zlib

out, kind = sys.argv[1], sys.argv[2]
CT = ('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="xml" ContentType="application/xml"/></Types>')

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
