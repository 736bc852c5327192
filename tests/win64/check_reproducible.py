#!/usr/bin/python3
"""Builds the Windows DLL and its package twice, in two folders, and compares the results.

Usage: check_reproducible.py --source DIR --work DIR --cmake CMAKE

The source tree (the files git knows or would add: tracked and untracked-but-not-ignored ones; or,
outside git, everything but build/) is copied to two folders of different depths below --work;
each copy is configured, built and packaged with the win64 preset, one after the other, in its
own build folder. The DLL, its symbol file and the ZIP must be the same byte for byte: neither
the folder nor the time of a build may reach them. --work is emptied first, and removed when the
builds agree; when they differ it is kept for a look.
"""

import argparse
import shutil
import subprocess
import sys
from pathlib import Path

from checks import CheckFailed, expect, run_check

BUILD = Path("build/win64")
# What must come out the same, relative to the copy's root.
OUTPUTS = [
    BUILD / "bin/TarvonEventLogMessages.dll",
    BUILD / "bin/TarvonEventLogMessages.dll.debug",
]
PACKAGE_GLOB = "TarvonEventLogMessages-*-win64.zip"


def source_files(source):
    """Paths relative to source of the files a build of it uses."""
    listing = subprocess.run(
        ["git", "-C", str(source), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        capture_output=True,
        check=False,
    )
    if listing.returncode == 0:
        names = [Path(name) for name in listing.stdout.decode().split("\0") if name]
        # A tracked file deleted in the work tree is not part of it.
        return [name for name in names if (source / name).is_file()]
    return [
        path.relative_to(source)
        for path in source.rglob("*")
        if path.is_file() and path.relative_to(source).parts[0] not in ("build", ".git")
    ]


def copy_tree(source, files, target):
    for name in files:
        (target / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source / name, target / name)


def build(cmake, root):
    log = root.parent / "build.log"
    steps = [
        [cmake, "--preset", "win64"],
        [cmake, "--build", "--preset", "win64"],
        [cmake, "--build", "--preset", "win64", "--target", "package"],
    ]
    with log.open("w") as output:
        for step in steps:
            result = subprocess.run(step, cwd=root, stdout=output, stderr=subprocess.STDOUT)
            expect(result.returncode == 0, f"{' '.join(step)} failed in {root}; see {log}")


def outputs(root):
    packages = sorted((root / BUILD).glob(PACKAGE_GLOB))
    expect(len(packages) == 1, f"{len(packages)} packages {PACKAGE_GLOB} in {root / BUILD}")
    return OUTPUTS + [packages[0].relative_to(root)]


def first_difference(first, second):
    for offset, (a, b) in enumerate(zip(first, second)):
        if a != b:
            return offset
    return min(len(first), len(second))


def check(args):
    work = args.work.resolve()
    shutil.rmtree(work, ignore_errors=True)
    roots = [work / "first" / "src", work / "second-build-tree" / "nested" / "src"]
    files = source_files(args.source.resolve())
    expect(files, f"no source files found in {args.source}")
    for root in roots:
        copy_tree(args.source, files, root)
        build(args.cmake, root)
    names = outputs(roots[0])
    expect(names == outputs(roots[1]), "the two builds made packages of different names")
    differing = []
    for name in names:
        first, second = ((root / name).read_bytes() for root in roots)
        if first != second:
            differing.append(
                f"{name} ({len(first)} and {len(second)} bytes, first difference at byte"
                f" {first_difference(first, second)})"
            )
    expect(not differing, "the builds differ: " + "; ".join(differing) + f"; both kept in {work}")
    shutil.rmtree(work)
    print(f"identical: {', '.join(str(name) for name in names)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--cmake", required=True)
    args = parser.parse_args()
    return run_check("reproducible", lambda: check(args), (OSError, CheckFailed))


if __name__ == "__main__":
    sys.exit(main())
