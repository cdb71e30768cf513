#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# docs/library.md shows docs/examples/qvexample.c whole: the code block after the example's
# marker is the file, byte for byte.
# Usage: doc_example_test.sh SOURCE_DIR
set -euo pipefail
python3 - "$1" <<'PY'
import sys
root = sys.argv[1]
doc = open(f"{root}/docs/library.md", encoding="utf-8").read()
marker = "<!-- the example: docs/examples/qvexample.c -->\n```c\n"
start = doc.find(marker)
if start < 0:
    sys.exit("doc_example_test: docs/library.md has no example block")
start += len(marker)
end = doc.find("\n```\n", start)
block = doc[start:end + 1]
source = open(f"{root}/docs/examples/qvexample.c", encoding="utf-8").read()
if block != source:
    sys.exit("doc_example_test: the example in docs/library.md differs from docs/examples/qvexample.c")
print("doc_example_test: the example in the manual is the file")
PY
