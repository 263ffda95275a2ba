#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every include of a module follows cmake/module_table.txt.

A module may include its own folder and what its row names: folders, or
single files of another folder. Paths that climb out of a folder ("..") are
refused. Both forms are read: "..." and <...> (a <...> include is checked
when it names a module's folder or a public header). A bare name is a file
beside the includer or a public header (include/), which only modules whose
row names "include" may use. FOLDER/* in a row names the files directly in
FOLDER. A module may be a folder inside a program's folder, named by its
path (host/line); an include belongs to the module whose folder is the
longest that holds it. The programs (host, sim, gateway) must also compile
no source of another program or of the library. Prints each offending line and exits 1 when there
is any.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
table = {}
for line in (root / "cmake" / "module_table.txt").read_text().splitlines():
    m = re.match(r"^([a-z/]+):(.*)$", line)
    if m:
        table[m.group(1)] = m.group(2).split()

include = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
public_headers = {p.name for p in (root / "include").glob("*.h")}
problems = []
for module, uses in table.items():
    folder = root / module
    for path in sorted(folder.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
            continue
        for number, text in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = include.match(text)
            if not m:
                continue
            quoted = m.group(1) is not None
            target = m.group(1) or m.group(2)
            where = f"{path.relative_to(root)}:{number}: {target}"
            if ".." in pathlib.PurePosixPath(target).parts:
                problems.append(f"{where} climbs out of its folder")
                continue
            # The module the target belongs to: the longest folder of the
            # table that holds it.
            owners = [k for k in table if target.startswith(k + "/")]
            top = max(owners, key=len) if owners else target.split("/", 1)[0]
            if "/" not in target:
                if target in public_headers and not (path.parent / target).exists():
                    if "include" not in uses and module != "include":
                        problems.append(f"{where}: the public header is not in {module}'s row of cmake/module_table.txt")
                    continue
                if quoted and not (path.parent / target).exists():
                    problems.append(f"{where} is neither beside it nor a public header")
                continue  # a file beside it, or a system header
            if not quoted and top not in table:
                continue  # a system or Qt header
            if top == module:
                continue  # its own folder
            if top in uses or target in uses:
                continue
            # FOLDER/*: a file directly in FOLDER.
            if target.rsplit("/", 1)[0] + "/*" in uses:
                continue
            problems.append(f"{where} is not in {module}'s row of cmake/module_table.txt")
programs = ("host", "sim", "gateway")
for program in programs:
    cmake = root / program / "CMakeLists.txt"
    if not cmake.exists():
        continue
    for number, text in enumerate(cmake.read_text().splitlines(), 1):
        for other in table:
            if other.split("/", 1)[0] != program and re.search(r"PROJECT_SOURCE_DIR\}/" + other + r"/\S+\.(cpp|c)\b", text):
                problems.append(f"{cmake.relative_to(root)}:{number}: compiles a source of {other}")

for p in problems:
    print(p)
print(f"{len(problems)} includes outside the module table")
sys.exit(1 if problems else 0)
