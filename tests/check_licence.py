#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every source file of the tree carries the project's SPDX licence line.

Sources are C and C++ files, Python and shell scripts, CMake files and the
scripts under scripts/. Build trees, Git's folder and the fuzz inputs are not
sources. Prints each file without the line and exits 1 when there is any.
"""
import pathlib
import sys

TAG = "SPDX-License-Identifier: Apache-2.0"
SKIP_DIRS = {".git", "build", "__pycache__", "corpus", "regressions"}
SUFFIXES = {".cpp", ".h", ".c", ".py", ".sh", ".cmake"}
NAMES = {"CMakeLists.txt", "module_table.txt"}

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()


def is_source(path):
    rel = path.relative_to(root)
    if any(part in SKIP_DIRS or part.startswith("obj-") for part in rel.parts[:-1]):
        return False
    if rel.parts[0] == "debian" and len(rel.parts) > 2:
        return False  # what dpkg-buildpackage leaves in debian/<package>/
    if path.suffix in SUFFIXES or path.name in NAMES:
        return True
    return rel.parts[0] in ("scripts", ".ci") and len(rel.parts) == 2


missing = []
checked = 0
for path in sorted(root.rglob("*")):
    if not path.is_file() or path.is_symlink() or not is_source(path):
        continue
    checked += 1
    head = path.read_text(errors="replace").splitlines()[:3]
    if not any(TAG in line for line in head):
        missing.append(str(path.relative_to(root)))

for m in missing:
    print(f"{m}: no '{TAG}' in its first lines")
print(f"{checked} source files, {len(missing)} without the licence line")
sys.exit(1 if missing or checked == 0 else 0)
