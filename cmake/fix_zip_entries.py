#!/usr/bin/python3
"""Rewrites a ZIP file so that its bytes depend only on the names and contents of its entries.

Usage: fix_zip_entries.py --epoch SECONDS ZIP

Every entry gets the time SECONDS (since 1970, UTC; 1980-01-01 at the earliest, the format's
first day) written as it is, not converted to local time; the mode 0755 for a folder or a file
that its owner may run, else 0644; and no extra fields, which would hold the time again, in UTC,
and the owner's user and group ids. The entries are sorted by name and compressed anew, and the
file is replaced atomically.
"""

import argparse
import os
import sys
import tempfile
import time
import zipfile
from pathlib import Path

EARLIEST = (1980, 1, 1, 0, 0, 0)
UNIX = 3
FOLDER_ATTRIBUTE = 0x10  # the MS-DOS directory attribute


def fixed_entry(source, date_time):
    mode = (source.external_attr >> 16) & 0o7777
    is_folder = source.is_dir()
    entry = zipfile.ZipInfo(source.filename, date_time)
    entry.create_system = UNIX
    runnable = is_folder or mode & 0o100
    entry.external_attr = (0o755 if runnable else 0o644) << 16
    if is_folder:
        entry.external_attr |= (0o040000 << 16) | FOLDER_ATTRIBUTE
    else:
        entry.external_attr |= 0o100000 << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
    return entry


def rewrite(path, epoch):
    date_time = max(EARLIEST, tuple(time.gmtime(epoch))[:6])
    with zipfile.ZipFile(path) as source:
        entries = sorted(source.infolist(), key=lambda entry: entry.filename)
        handle, temporary = tempfile.mkstemp(dir=path.parent, prefix=path.name, suffix=".tmp")
        try:
            with os.fdopen(handle, "wb") as output, zipfile.ZipFile(output, "w") as target:
                for entry in entries:
                    data = b"" if entry.is_dir() else source.read(entry)
                    target.writestr(fixed_entry(entry, date_time), data, compresslevel=9)
            os.chmod(temporary, os.stat(path).st_mode & 0o7777)
            os.replace(temporary, path)
        except BaseException:
            os.unlink(temporary)
            raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("zip", type=Path)
    args = parser.parse_args()
    try:
        rewrite(args.zip, args.epoch)
    except (OSError, zipfile.BadZipFile) as error:
        print(f"fix_zip_entries.py: {args.zip}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
