#!/usr/bin/python3
"""Checks the ZIP package of the Windows build: its entries, the library and the installers' README.

Usage: check_package.py --zip FILE --top-folder NAME --dll FILE --readme FILE --script FILE CHECK
       check_package.py --list

Each CHECK is one CTest test. --dll is the library as built, --readme the README's source and
--script the registration script that the library carries. The event source, the four values
and the shared keys that the README must describe are read from that script, so that the README
is checked against what registration actually writes.
"""

import argparse
import re
import sys
import zipfile
from pathlib import Path

from checks import expect, expect_equal, parse_arguments, report_missing_package, run_check

REG_HEADER = "Windows Registry Editor Version 5.00"
ROOT_KEYS = {"HKLM": "HKEY_LOCAL_MACHINE", "HKCU": "HKEY_CURRENT_USER", "HKCR": "HKEY_CLASSES_ROOT"}
REGISTRY_TYPES = {"d": "REG_DWORD", "s": "REG_SZ"}


# --- The registration script --------------------------------------------------------------------


class SourceKey:
    """The key of the script that holds values: its path, its values and the shared keys above."""

    def __init__(self, path, values, shared):
        self.path = path  # [root, name, ...], the root as the registry editor writes it
        self.values = values  # [(name, type letter, data)] in script order
        self.shared = shared  # names of the "NoRemove" keys above it, outermost first


def read_script(path):
    text = path.read_text(encoding="ascii")
    tokens = [
        token[1:-1].replace("''", "'") if token.startswith("'") else token
        for token in re.findall(r"'(?:[^']|'')*'|[^\s']+", text)
    ]
    stack = []  # (name, kept) of the open keys
    name, kept = None, False
    found = []
    index = 0
    while index < len(tokens):
        token = tokens[index]
        if token == "{":
            stack.append((name, kept))
            name, kept = None, False
        elif token == "}":
            stack.pop()
        elif token.lower() == "val":
            expect(tokens[index + 2] == "=", f"{path}: no '=' after val {tokens[index + 1]}")
            value = (tokens[index + 1], tokens[index + 3].lower(), tokens[index + 4])
            if not found or found[-1][0] != stack:
                found.append((list(stack), []))
            found[-1][1].append(value)
            index += 4
        elif token.lower() == "noremove":
            kept = True
        elif token.lower() != "forceremove":
            name = token
        index += 1
    expect_equal(len(found), 1, f"keys with values in {path}")
    keys, values = found[0]
    root = ROOT_KEYS.get(keys[0][0].upper(), keys[0][0])
    shared = [key for key, key_kept in keys[1:] if key_kept]
    return SourceKey([root] + [key for key, _ in keys[1:]], values, shared)


def reg_data(type_letter, data, module_path):
    """A value's data as the registry editor writes it, with %MODULE_RAW% = module_path."""
    if type_letter == "d":
        return f"dword:{int(data, 0):08x}"
    expect_equal(type_letter, "s", "type letter")
    text = re.sub("%MODULE_RAW%", lambda _: module_path, data, flags=re.IGNORECASE)
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


# --- The README -------------------------------------------------------------------------------


def reg_snippet(text):
    """[(section header, [value lines])] of the .reg snippet, and the module path it uses."""
    lines = text.split("\r\n")
    expect(REG_HEADER in lines, f"no line {REG_HEADER!r}")
    start = lines.index(REG_HEADER)
    expect_equal(lines[start + 1], "", "line after the .reg header")
    sections = []
    for line in lines[start + 2 :]:
        if line.startswith("["):
            sections.append((line, []))
        elif line.startswith('"') and sections:
            sections[-1][1].append(line)
        elif line:
            break  # the text after the snippet
    paths = set(re.findall(r'^"\w+"="(.*)"$', "\n".join(lines[start:]), re.MULTILINE))
    expect_equal(len(paths), 1, "module paths in the .reg snippet")
    return sections, paths.pop().replace("\\\\", "\\")


def prose(text):
    return " ".join(text.split())


def joined(names):
    return ", ".join(names[:-1]) + " and " + names[-1]


# --- Checks -------------------------------------------------------------------------------------


def check_entries(package, args):
    top = args.top_folder
    expected = [f"{top}/README.txt", f"{top}/bin/", f"{top}/bin/TarvonEventLogMessages.dll"]
    expect_equal(sorted(package.namelist()), expected, "entries")
    expect_equal(package.testzip(), None, "first entry with a bad checksum")


def check_entry_attributes(package, args):
    """Nothing of the machine that packed it: one time, fixed modes, no extra fields."""
    entries = package.infolist()
    expect_equal(len({entry.date_time for entry in entries}), 1, "different entry times")
    expected_modes = {
        f"{args.top_folder}/README.txt": 0o100644,
        f"{args.top_folder}/bin/": 0o040755,
        f"{args.top_folder}/bin/TarvonEventLogMessages.dll": 0o100755,
    }
    modes = {entry.filename: entry.external_attr >> 16 for entry in entries}
    expect_equal(
        {name: oct(mode) for name, mode in modes.items()},
        {name: oct(mode) for name, mode in expected_modes.items()},
        "entry modes",
    )
    extras = [entry.filename for entry in entries if entry.extra]
    expect_equal(extras, [], "entries with extra fields (times, owner ids)")


def check_library(package, args):
    data = package.read(f"{args.top_folder}/bin/TarvonEventLogMessages.dll")
    built = args.dll.read_bytes()
    expect(
        data == built,
        f"bin/TarvonEventLogMessages.dll ({len(data)} bytes) differs from {args.dll}"
        f" ({len(built)} bytes); rebuild the package: {rebuild_command(args)}",
    )


def check_readme(package, args):
    data = package.read(f"{args.top_folder}/README.txt")
    expect(data == args.readme.read_bytes(), f"README.txt differs from {args.readme}")
    expect(all(byte < 0x80 for byte in data), "README.txt is not plain ASCII")
    expect(data.endswith(b"\r\n"), "README.txt does not end with CR LF")
    expect_equal(data.count(b"\n"), data.count(b"\r\n"), "line feeds without a carriage return")
    text = data.decode("ascii")
    words = prose(text)

    key = read_script(args.script)
    source, log = key.path[-1], key.path[-2]
    expect(f'event source "{source}" in the {log} log' in words, f"no event source {source!r}")
    for name, type_letter, value in key.values:
        registry_type = REGISTRY_TYPES[type_letter]
        shown = str(int(value, 0)) if type_letter == "d" else "the library's full path"
        expect(f"{name} {registry_type} {shown}" in words, f"no line for {name} {registry_type}")
    types = {name: value for name, _, value in key.values}["TypesSupported"]
    bits = re.search(r"error \((\d+)\), warning \((\d+)\) and information \((\d+)\)", words)
    expect(bits, "the event types are not named")
    expect_equal(int(bits[1]) | int(bits[2]) | int(bits[3]), int(types, 0), "event types")
    expect(f"({joined(key.shared)})" in words, f"the shared keys {key.shared} are not named")

    _, module_path = reg_snippet(text)
    for command in (f'regsvr32 "{module_path}"', f'regsvr32 /u "{module_path}"'):
        expect(command in words, f"no command {command!r}")


def check_registry_snippet(package, args):
    key = read_script(args.script)
    text = package.read(f"{args.top_folder}/README.txt").decode("ascii")
    sections, module_path = reg_snippet(text)
    path = "\\".join(key.path)
    values = [f'"{name}"={reg_data(kind, data, module_path)}' for name, kind, data in key.values]
    expect_equal(sections, [(f"[-{path}]", []), (f"[{path}]", values)], ".reg sections")


CHECKS = {
    "entries": check_entries,
    "entry_attributes": check_entry_attributes,
    "library": check_library,
    "readme": check_readme,
    "registry_snippet": check_registry_snippet,
}


def rebuild_command(args):
    return f"cmake --build {args.zip.parent} --target package"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--zip", "--dll", "--readme", "--script"):
        parser.add_argument(option, type=Path)
    parser.add_argument("--top-folder")
    args = parse_arguments(parser, CHECKS)
    if args is None:
        return 0
    required = (args.zip, args.top_folder, args.dll, args.readme, args.script, args.check)
    if not all(required):
        parser.error("--zip, --top-folder, --dll, --readme, --script and a check are required")
    if not args.zip.is_file():
        return report_missing_package(args.check, args.zip, rebuild_command(args))
    def check():
        with zipfile.ZipFile(args.zip) as package:
            CHECKS[args.check](package, args)

    return run_check(args.check, check, (KeyError, zipfile.BadZipFile, OSError))


if __name__ == "__main__":
    sys.exit(main())
