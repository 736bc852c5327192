#!/usr/bin/python3
"""Checks the Windows Installer package of the Windows build, read back with msiinfo (msitools).

Usage: check_msi.py --msi FILE --dll FILE --script FILE --msiinfo MSIINFO CHECK
       check_msi.py --list

Each CHECK is one CTest test. --dll is the library as built and --script the registration
script it carries: the package must install that library to [ProgramFiles64Folder]Tarvon\\ and
write exactly the values the script registers through its Registry table, with the library's
path as [#FILE], and must not register anything by itself.
"""

import argparse
import subprocess
import sys
from pathlib import Path

import pefile

from check_package import read_script
from checks import expect, expect_equal, parse_arguments, report_missing_package, run_check

ROOTS = {"HKEY_LOCAL_MACHINE": 2, "HKEY_CURRENT_USER": 1, "HKEY_CLASSES_ROOT": 0}
COMPONENT_64_BIT = 256


def msiinfo(args, *arguments):
    result = subprocess.run(
        [args.msiinfo, *arguments, str(args.msi)], capture_output=True, text=True, check=False
    )
    expect(result.returncode == 0, f"msiinfo {' '.join(arguments)} failed: {result.stderr}")
    return result.stdout


def table(args, name):
    """The rows of a table, each a dict by column; [] when the package has no such table."""
    if name not in msiinfo(args, "tables").split():
        return []
    result = subprocess.run(
        [args.msiinfo, "export", str(args.msi), name], capture_output=True, text=True, check=False
    )
    expect(result.returncode == 0, f"msiinfo export {name} failed: {result.stderr}")
    lines = result.stdout.splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def library_file(args):
    files = table(args, "File")
    expect_equal([row["FileName"] for row in files], ["TarvonEventLogMessages.dll"], "files")
    return files[0]


def check_registry(args):
    key = read_script(args.script)
    file_id = library_file(args)["File"]
    expected = []
    for name, type_letter, data in key.values:
        if type_letter == "d":
            value = f"#{int(data, 0)}"
        else:
            expect_equal(data.upper(), "%MODULE_RAW%", f"data of {name}")
            value = f"[#{file_id}]"
        expected.append((ROOTS[key.path[0]], "\\".join(key.path[1:]) + "\\", name, value))
    rows = [(int(row["Root"]), row["Key"], row["Name"], row["Value"]) for row in table(args, "Registry")]
    expect_equal(sorted(rows), sorted(expected), "Registry rows")


def check_file(args):
    row = library_file(args)
    pe = pefile.PE(str(args.dll), fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    info = pe.VS_FIXEDFILEINFO[0]
    version = ".".join(
        str(part)
        for part in (
            info.FileVersionMS >> 16,
            info.FileVersionMS & 0xFFFF,
            info.FileVersionLS >> 16,
            info.FileVersionLS & 0xFFFF,
        )
    )
    expect_equal(row["Version"], version, "the library's version")
    expect_equal(int(row["FileSize"]), args.dll.stat().st_size, "the library's size")


def check_directories(args):
    directories = {row["Directory"]: row for row in table(args, "Directory")}
    component = {row["Component"]: row for row in table(args, "Component")}
    library = component[library_file(args)["Component_"]]
    install = directories[library["Directory_"]]
    expect_equal((install["Directory_Parent"], install["DefaultDir"]),
                 ("ProgramFiles64Folder", "Tarvon"), "the library's folder")
    for name, row in component.items():
        expect(int(row["Attributes"]) & COMPONENT_64_BIT, f"component {name} is not 64-bit")


def check_summary(args):
    lines = dict(
        line.split(": ", 1) for line in msiinfo(args, "suminfo").splitlines() if ": " in line
    )
    expect(lines.get("Template", "").startswith("x64;"), f"the summary's Template: {lines}")


def check_no_self_registration(args):
    expect_equal(table(args, "SelfReg"), [], "SelfReg rows")
    for sequence in ("InstallExecuteSequence", "AdminExecuteSequence", "AdvtExecuteSequence"):
        actions = [row["Action"] for row in table(args, sequence)]
        expect("SelfRegModules" not in actions, f"{sequence} registers modules by themselves")


CHECKS = {
    "registry": check_registry,
    "file": check_file,
    "directories": check_directories,
    "summary": check_summary,
    "no_self_registration": check_no_self_registration,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--msi", "--dll", "--script"):
        parser.add_argument(option, type=Path)
    parser.add_argument("--msiinfo")
    args = parse_arguments(parser, CHECKS)
    if args is None:
        return 0
    if not all((args.msi, args.dll, args.script, args.msiinfo, args.check)):
        parser.error("--msi, --dll, --script, --msiinfo and a check are required")
    if not args.msi.is_file():
        rebuild = f"cmake --build {args.msi.parent} --target package"
        return report_missing_package(args.check, args.msi, rebuild)
    return run_check(args.check, lambda: CHECKS[args.check](args), (KeyError, OSError))


if __name__ == "__main__":
    sys.exit(main())
