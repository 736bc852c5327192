#!/usr/bin/env python3
"""Replaces the build time in a type library that the type-library compiler wrote.

Usage: stamp_type_library.py --epoch SECONDS INPUT OUTPUT

The compiler records the moment it ran twice in the library's custom data, one entry after the
other: as the text "Created by WIDL version V at TIME\n", TIME being the 24 characters of C's
ctime() in local time ("Thu Jan  1 00:00:00 1970"), padded with 'W' to a 4-byte boundary; then
as a 32-bit unsigned number (variant type 0x13) of seconds since 1970. The copy written to OUTPUT
carries the time of --epoch in both, the text in UTC, so that no other byte moves. OUTPUT is
replaced atomically; an input without exactly one such pair of entries is refused.
"""

import argparse
import calendar
import os
import re
import struct
import sys
import tempfile
import time
from pathlib import Path

RECORD = re.compile(
    rb"Created by WIDL version [^\s\0]+ at "
    rb"(?P<text>[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:(?P<seconds>\d\d) \d{4})\n"
    rb"W{0,3}\x13\x00(?P<number>.{4})",
    re.DOTALL,
)

# The text is in the compiler's local time: at most this far from the number, in either direction.
MAX_ZONE_OFFSET = 15 * 3600


def stamped(data, epoch):
    records = list(RECORD.finditer(data))
    if len(records) != 1:
        raise ValueError(f"{len(records)} compiler entries with a build time, expected 1")
    record = records[0]
    (number,) = struct.unpack("<I", record["number"])
    written = calendar.timegm(time.strptime(record["text"].decode("ascii"), "%a %b %d %H:%M:%S %Y"))
    if number % 60 != int(record["seconds"]) or abs(written - number) > MAX_ZONE_OFFSET:
        raise ValueError(f"the time {record['text']!r} and the number {number} differ")
    text = time.asctime(time.gmtime(epoch)).encode("ascii")
    if len(text) != len(record["text"]):
        raise ValueError(f"the time {text!r} does not fit the entry's {len(record['text'])} bytes")
    pieces = [
        data[: record.start("text")],
        text,
        data[record.end("text") : record.start("number")],
        struct.pack("<I", epoch),
        data[record.end("number") :],
    ]
    return b"".join(pieces)


def write_atomically(path, data):
    with tempfile.NamedTemporaryFile(dir=path.parent, prefix=path.name, delete=False) as file:
        try:
            file.write(data)
            file.close()
            os.replace(file.name, path)
        except OSError:
            os.unlink(file.name)
            raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epoch", type=int, required=True, help="seconds since 1970, UTC")
    parser.add_argument("input", type=Path)
    parser.add_argument("output", type=Path)
    args = parser.parse_args()
    try:
        write_atomically(args.output, stamped(args.input.read_bytes(), args.epoch))
    except (OSError, ValueError) as error:
        print(f"stamp_type_library.py: {args.input}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
