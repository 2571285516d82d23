"""Prints each test that a CTest run skipped, with the reason the test gave.

Usage: skipReasons.py JUNIT.xml, the file of `ctest --output-junit JUNIT.xml`. CTest itself lists
skipped tests by name only. A GoogleTest skip gives its reason on the line after "Skipped"; any
other test (one that exits 77) says why on its last line of output.
"""

import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    lines = [line for line in output.splitlines() if line.strip()]
    for index, line in enumerate(lines):
        if line.endswith(": Skipped") and index + 1 < len(lines):
            return lines[index + 1]
    return lines[-1] if lines else "(no reason given)"


def main(arguments):
    if len(arguments) != 2:
        sys.stderr.write("usage: skipReasons.py JUNIT.xml\n")
        return 2
    for case in ElementTree.parse(arguments[1]).getroot().iter("testcase"):
        if case.find("skipped") is not None:
            print("%s: %s" % (case.get("name"), reason(case.findtext("system-out") or "")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
