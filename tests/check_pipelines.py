#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""No shell script of the project that sets pipefail ends a pipeline with a
command that may stop reading before its input ends.

`readelf -S f | grep -q .debug_info` under pipefail: grep -q exits at the
first match, readelf then dies of SIGPIPE on its next write and the
pipeline fails although the section is there; in `if cmd | grep -q x; then
fail; fi` the same makes a real hit pass unseen. Such a check reads the
captured output instead (`grep -q x <<<"$out"`), or lets grep read it all.

    check_pipelines.py SOURCE_DIR

Looks at the shell scripts (by their first line or .sh) under scripts/,
tests/, cmake/, debian/ and .ci/ that set pipefail, and refuses a pipe into
grep -q/-l/-L/-m (or their long names) or into head.
"""

import os
import re
import sys

FOLDERS = ("scripts", "tests", "cmake", "debian", ".ci")
PIPEFAIL = re.compile(r"^\s*set\s+(-[A-Za-z]*o\s+pipefail|.*-o\s+pipefail)", re.M)
# A single "|" (not "||"), then a command that can stop reading early.
EARLY = re.compile(
    r"(?<![|>])\|(?!\|)\s*"
    r"(?:(?:[ef]?grep)\s+(?:(?:-[A-Za-z0-9]*\s+|--[a-z-]+(?:=\S+)?\s+)*?)"
    r"(?:-[A-Za-z0-9]*[qlLm][A-Za-z0-9]*|--(?:quiet|silent|files-with-matches|files-without-match|max-count)\b)"
    r"|head\b)")

# The pattern itself, so that the check cannot pass by matching nothing.
SAMPLES = [
    ("readelf -S \"$f\" | grep -q '\\.debug_info' || fail", True),
    ("if entries \"$p\" | grep -qE 'x|y'; then fail; fi", True),
    ("find . -name x | grep -l y", True),
    ("seq 10 | grep -E -m1 5", True),
    ("seq 10 | grep --quiet 5", True),
    ("grep -E x f | head -n 5", True),
    ("x=$(cmd | head -1)", True),
    ("grep -q '\\.debug_info' <<<\"$sections\" || fail", False),
    ("a || grep -q x file", False),
    ("cmd | grep -v x | sort", False),
    ("cmd | grep -E '^q' | tee log", False),
    ("cmd 2>&1 | grep -c x", False),
]


def is_shell(path):
    if path.endswith(".sh"):
        return True
    try:
        with open(path, "rb") as f:
            first = f.readline(200)
    except OSError:
        return False
    return first.startswith(b"#!") and re.search(rb"\b(ba|da)?sh\b", first) is not None


def logical_lines(text):
    """(line number, text) with comment lines dropped and lines that end in
    a pipe or a backslash joined to the next."""
    out, pending, start = [], "", 0
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("#"):
            continue
        if not pending:
            start = number
        pending += " " + line.strip()
        if pending.endswith("\\"):
            pending = pending[:-1]
        elif not (pending.endswith("|") and not pending.endswith("||")):
            out.append((start, pending))
            pending = ""
    if pending:
        out.append((start, pending))
    return out


def main(argv):
    bad = [s for s, flagged in SAMPLES if bool(EARLY.search(s)) != flagged]
    if bad:
        print("the pattern misjudges: %r" % bad)
        return 1
    root = argv[1]
    scripts, found = 0, []
    for folder in FOLDERS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames[:] = [d for d in dirnames if d not in ("build", "__pycache__")]
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if os.path.islink(path) or not is_shell(path):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                if not PIPEFAIL.search(text):
                    continue
                scripts += 1
                for number, line in logical_lines(text):
                    if EARLY.search(line):
                        found.append("%s:%d: %s" % (os.path.relpath(path, root), number, line.strip()))
    if scripts == 0:
        print("no script sets pipefail: wrong source folder %s?" % root)
        return 1
    for line in found:
        print(line)
    if found:
        print("%d pipeline(s) under pipefail end in a command that may stop reading early: "
              "capture the output and read it with a here-string" % len(found))
        return 1
    print("%d scripts set pipefail; no pipeline in them ends in grep -q/-l/-m or head" % scripts)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
