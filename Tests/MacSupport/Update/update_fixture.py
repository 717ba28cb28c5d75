#!/usr/bin/env python3
"""Update archive fixtures, written with Python's zipfile.

  update_fixture.py zip OUT ROOT [LEAD]     every folder and file below ROOT, names relative to it, deflated;
                                            with LEAD, stored after LEAD bytes of zeros that no entry names
  update_fixture.py inflate ARCHIVE NAME N  the entry NAME declares N uncompressed bytes, in its central record
                                            and its local header alike (its data stays as written)
"""
import os
import struct
import sys
import zipfile


def write(out, root, lead=None):
    mode, method = "w", zipfile.ZIP_DEFLATED
    if lead is not None:
        with open(out, "wb") as prefix:
            for start in range(0, lead, 1 << 20):
                prefix.write(bytes(min(1 << 20, lead - start)))
        # Appending to a file that is no archive keeps the offsets counted from the file's start.
        mode, method = "a", zipfile.ZIP_STORED
    with zipfile.ZipFile(out, mode, compression=method) as archive:
        for folder, folders, files in os.walk(root):
            folders.sort()
            relative = os.path.relpath(folder, root)
            if relative != ".":
                archive.write(folder, relative)
            for name in sorted(files):
                path = os.path.join(folder, name)
                archive.write(path, os.path.relpath(path, root))


def inflate(path, name, declared):
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo(name)
        local = info.header_offset
    data = bytearray(open(path, "rb").read())
    encoded = name.encode("utf-8")
    # The central record: signature, then the name at offset 46.
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        length = struct.unpack_from("<H", data, at + 28)[0]
        if bytes(data[at + 46 : at + 46 + length]) == encoded:
            struct.pack_into("<I", data, at + 24, declared)
            break
        at = data.find(b"PK\x01\x02", at + 4)
    else:
        sys.exit("no central record for " + name)
    struct.pack_into("<I", data, local + 22, declared)
    open(path, "wb").write(bytes(data))


if __name__ == "__main__":
    if sys.argv[1] == "zip":
        write(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else None)
    elif sys.argv[1] == "inflate":
        inflate(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(__doc__)
