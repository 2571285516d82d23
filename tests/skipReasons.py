"""Prints each test that a CTest run skipped, with the reason the test gave.

Usage: skipReasons.py JUNIT.xml [DOCUMENT NAME [NATIVE.xml]], JUNIT.xml the file of
`ctest --output-junit JUNIT.xml`. CTest itself lists skipped tests by name only. A GoogleTest skip
gives its reason on the line after "Skipped"; any other test (one that exits 77) says why on its
last line of output.

With DOCUMENT and NAME, the run must have skipped exactly the tests of the list that follows the
line "<!-- skipped: NAME -->" in DOCUMENT: each item begins with its tests in backquotes (a "*"
stands for any text), then a colon and why. It fails on a skipped test that no item names, and on
an item's name that no skipped test matches. A test that the run of NATIVE.xml skipped too needs no
item: what this machine lacks for every build (a CPU feature, a tool, a permission).
"""

import fnmatch
import re
import sys
import xml.etree.ElementTree as ElementTree

# The names before the colon of a list item: "- `A.B`, `C.*` and `d`: why".
ITEM = re.compile(r"^- ((?:`[^`]+`(?:, and |, | and )?)+):")


def reason(output):
    lines = [line for line in output.splitlines() if line.strip()]
    for index, line in enumerate(lines):
        if line.endswith(": Skipped") and index + 1 < len(lines):
            return lines[index + 1]
    return lines[-1] if lines else "(no reason given)"


def documented(path, name):
    """The names of the list after "<!-- skipped: NAME -->", or None without that line."""
    items = None
    with open(path, encoding="utf-8") as document:
        for line in document:
            if items is None:
                if line.strip() == "<!-- skipped: %s -->" % name:
                    items = []
            elif line.startswith("- "):
                items.append(line.strip())
            elif line.startswith("  ") and items:
                items[-1] += " " + line.strip()
            else:
                break
    if items is None:
        return None
    patterns = []
    for item in items:
        match = ITEM.match(item)
        if match is None:
            raise SystemExit("%s: an item without its tests first: %s" % (path, item))
        patterns += re.findall(r"`([^`]+)`", match.group(1))
    return patterns


def skipped_cases(junit):
    """The skipped test cases of a JUnit file."""
    return [case for case in ElementTree.parse(junit).getroot().iter("testcase")
            if case.find("skipped") is not None]


def main(arguments):
    if len(arguments) not in (2, 4, 5):
        sys.stderr.write("usage: skipReasons.py JUNIT.xml [DOCUMENT NAME [NATIVE.xml]]\n")
        return 2
    skipped = []
    for case in skipped_cases(arguments[1]):
        skipped.append(case.get("name"))
        print("%s: %s" % (case.get("name"), reason(case.findtext("system-out") or "")))
    if len(arguments) == 2:
        return 0
    patterns = documented(arguments[2], arguments[3])
    if not patterns:
        sys.stderr.write("%s: no list after <!-- skipped: %s -->\n" % (arguments[2], arguments[3]))
        return 1
    # A parameterised test's name ends with its parameter: "Suite.Test/param  # GetParam() = ...".
    native = set(case.get("name") for case in skipped_cases(arguments[4])) if len(arguments) == 5 else set()
    names = [name.split("  # ")[0] for name in skipped]
    unexplained = [name.split("  # ")[0] for name in skipped if name not in native]
    failures = 0
    for name in unexplained:
        if not any(fnmatch.fnmatchcase(name, pattern) for pattern in patterns):
            sys.stderr.write("skipped, but not in %s: %s\n" % (arguments[2], name))
            failures += 1
    for pattern in patterns:
        if not any(fnmatch.fnmatchcase(name, pattern) for name in names):
            sys.stderr.write("in %s, but not skipped: %s\n" % (arguments[2], pattern))
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
