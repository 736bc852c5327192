"""What the file checks of the Windows build share: failing a check, and running one by name."""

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
