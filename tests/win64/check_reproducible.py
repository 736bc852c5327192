#!/usr/bin/python3
"""Builds the Windows DLL and its package twice, in two folders, and compares the results.

Usage: check_reproducible.py --source DIR --work DIR --cmake CMAKE --host-regsvr REGSVR

The source tree (the files git knows or would add: tracked and untracked-but-not-ignored ones; or,
outside git, everything but build/) is put in two folders of different depths below --work, as a
commit of those files with the time of HEAD (kept in a folder of --work; the repository gains
nothing): the first a checkout of that commit, as a clone is; the second unpacked from git archive
of it, as a source archive is (without .git, so that the build takes the commit time from what
git archive writes into the tree). Outside git both are copies. Each is configured, built and
packaged with the win64 preset, one after the other, in its own build folder; the first in UTC
under the C locale and umask 022, the second in a time zone 14 hours east, another locale and
umask 077; the MSI's registration is harvested by REGSVR, the host build's. The DLL, its symbol
file, the ZIP and the MSI must be the same byte for byte: neither the
folder, the time nor the settings of a build may reach them. --work is emptied first, and removed
when the builds agree; when they differ it is kept for a look.
"""

import argparse
import io
import os
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

from checks import CheckFailed, expect, run_check

BUILD = Path("build/win64")
# What must come out the same, relative to the copy's root.
OUTPUTS = [
    BUILD / "bin/TarvonEventLogMessages.dll",
    BUILD / "bin/TarvonEventLogMessages.dll.debug",
]
PACKAGE_GLOBS = ["TarvonEventLogMessages-*-win64.zip", "TarvonEventLogMessages-*-x64.msi"]


class Settings:
    """Where and how a build runs: its time zone, locale and umask."""

    def __init__(self, zone, locale, umask):
        self.zone = zone
        self.locale = locale
        self.umask = umask

    def environment(self, ceiling):
        environment = {
            name: value
            for name, value in os.environ.items()
            if not name.startswith("LC_") and name not in ("LANG", "LANGUAGE", "SOURCE_DATE_EPOCH")
        }
        environment.update(TZ=self.zone, LC_ALL=self.locale, LANG=self.locale)
        # git finds no repository above ceiling, the work folder (which may lie in one).
        environment["GIT_CEILING_DIRECTORIES"] = str(ceiling)
        return environment


FIRST = Settings("UTC", "C", 0o022)
SECOND = Settings("Pacific/Kiritimati", "C.UTF-8", 0o077)


def git(source, *arguments, environment=None, binary=False):
    """The output of a git command in source, or None when it failed (no git, not a checkout)."""
    try:
        result = subprocess.run(
            ["git", "-C", str(source), *arguments],
            capture_output=True,
            check=False,
            env=environment,
        )
    except OSError:
        return None
    if result.returncode != 0:
        return None
    return result.stdout if binary else result.stdout.decode().strip()


def source_files(source):
    """Paths relative to source of the files a build of it uses."""
    listing = git(source, "ls-files", "-z", "--cached", "--others", "--exclude-standard")
    if listing is not None:
        names = [Path(name) for name in listing.split("\0") if name]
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


def archive_commit(source, files, objects):
    """A commit of exactly files as they are in the work tree, with HEAD's time, written to the
    object folder objects (so that the repository gains nothing), and the environment in which
    git sees it; None outside git."""
    head_time = git(source, "log", "-1", "--format=%ct")
    repository_objects = git(source, "rev-parse", "--path-format=absolute", "--git-path", "objects")
    if not head_time or not repository_objects:
        return None
    environment = dict(
        os.environ,
        GIT_INDEX_FILE=str(objects / "index"),
        GIT_OBJECT_DIRECTORY=str(objects),
        GIT_ALTERNATE_OBJECT_DIRECTORIES=repository_objects,
        GIT_AUTHOR_NAME="check_reproducible",
        GIT_AUTHOR_EMAIL="check_reproducible@localhost",
        GIT_COMMITTER_NAME="check_reproducible",
        GIT_COMMITTER_EMAIL="check_reproducible@localhost",
        GIT_AUTHOR_DATE=f"@{head_time} +0000",
        GIT_COMMITTER_DATE=f"@{head_time} +0000",
    )
    # The files as they are, even those that .gitignore would leave out.
    added = subprocess.run(
        ["git", "-C", str(source), "update-index", "--add", "-z", "--stdin"],
        input="\0".join(str(name) for name in files).encode(),
        env=environment,
        check=False,
    )
    expect(added.returncode == 0, f"git update-index of the work tree of {source} failed")
    tree = git(source, "write-tree", environment=environment)
    expect(tree, f"git write-tree of the work tree of {source} failed")
    commit = git(source, "commit-tree", tree, "-m", "the work tree", environment=environment)
    expect(commit, f"git commit-tree in {source} failed")
    return commit, environment


def make_checkout(root, commit, environment):
    """Makes the copy of the files in root a checkout of commit, as a clone is."""
    expect(git(root, "init", "-q") is not None, f"git init in {root} failed")
    objects = Path(git(root, "rev-parse", "--path-format=absolute", "--git-path", "objects"))
    sources = [environment["GIT_OBJECT_DIRECTORY"], environment["GIT_ALTERNATE_OBJECT_DIRECTORIES"]]
    (objects / "info" / "alternates").write_text("".join(f"{folder}\n" for folder in sources))
    expect(git(root, "update-ref", "HEAD", commit) is not None, f"git update-ref in {root} failed")
    expect(git(root, "reset", "-q") is not None, f"git reset in {root} failed")


def unpack_archive(source, commit, environment, target):
    archive = git(source, "archive", "--format=tar", commit, environment=environment, binary=True)
    expect(archive is not None, f"git archive {commit} in {source} failed")
    target.mkdir(parents=True)
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:") as tar:
        tar.extractall(target)  # git archive of our own commit: no unsafe names


def build(cmake, root, settings, ceiling, host_regsvr):
    log = root.parent / "build.log"
    steps = [
        [cmake, "--preset", "win64", f"-DTARVON_HOST_REGSVR={host_regsvr}"],
        [cmake, "--build", "--preset", "win64"],
        [cmake, "--build", "--preset", "win64", "--target", "package"],
    ]
    with log.open("w") as output:
        for step in steps:
            result = subprocess.run(
                step,
                cwd=root,
                stdout=output,
                stderr=subprocess.STDOUT,
                env=settings.environment(ceiling),
                umask=settings.umask,
            )
            expect(result.returncode == 0, f"{' '.join(step)} failed in {root}; see {log}")


def outputs(root):
    names = list(OUTPUTS)
    for pattern in PACKAGE_GLOBS:
        packages = sorted((root / BUILD).glob(pattern))
        expect(len(packages) == 1, f"{len(packages)} packages {pattern} in {root / BUILD}")
        names.append(packages[0].relative_to(root))
    return names


def first_difference(first, second):
    for offset, (a, b) in enumerate(zip(first, second)):
        if a != b:
            return offset
    return min(len(first), len(second))


def check(args):
    source = args.source.resolve()
    work = args.work.resolve()
    shutil.rmtree(work, ignore_errors=True)
    roots = [work / "first" / "src", work / "second-build-tree" / "nested" / "src"]
    files = source_files(source)
    expect(files, f"no source files found in {args.source}")
    copy_tree(source, files, roots[0])
    objects = work / "objects"
    objects.mkdir()
    archived = archive_commit(source, files, objects)
    if archived is None:
        print("not a git checkout: the second build is of a copy, not of an archive")
        copy_tree(source, files, roots[1])
    else:
        make_checkout(roots[0], *archived)
        unpack_archive(source, *archived, roots[1])
    for root, settings in zip(roots, (FIRST, SECOND)):
        build(args.cmake, root, settings, work, args.host_regsvr)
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
    parser.add_argument("--host-regsvr", required=True)
    args = parser.parse_args()
    return run_check("reproducible", lambda: check(args), (OSError, CheckFailed))


if __name__ == "__main__":
    sys.exit(main())
