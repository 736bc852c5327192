"""What the file checks of the Windows build share: their command line, failing a check, and running
one by name."""

import sys


class CheckFailed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise CheckFailed(message)


def expect_equal(actual, expected, what):
    expect(actual == expected, f"{what}: expected {expected!r}, got {actual!r}")


def run_check(name, check, errors):
    """Runs check(), which raises CheckFailed or one of errors on failure; the exit status."""
    try:
        check()
    except (CheckFailed, *errors) as failure:
        print(f"{name}: FAILED: {failure}", file=sys.stderr)
        return 1
    print(f"{name}: passed")
    return 0


def parse_arguments(parser, checks):
    """Adds --list and the check's name to parser and parses; None once --list printed the names."""
    parser.add_argument("--list", action="store_true", help="print the names of the checks")
    parser.add_argument("check", nargs="?", choices=sorted(checks))
    args = parser.parse_args()
    if args.list:
        print("\n".join(checks))
        return None
    return args


def report_missing_package(name, package, rebuild):
    """Fails check name because package was not built; rebuild is the command that builds it."""
    print(
        f"{name}: FAILED: no package {package}; build it first: {rebuild} (scripts/test does)",
        file=sys.stderr,
    )
    return 1
