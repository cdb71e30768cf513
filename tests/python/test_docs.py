# SPDX-License-Identifier: MIT
"""The manual's worked example, run as it stands, against the output the manual shows; the
package as installed (typed, its extension holding the library)."""
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quorvane


def block_after(text: str, marker: str) -> str:
    found = re.search(re.escape(marker) + r"\n```[a-z]*\n(.*?)\n```", text, re.S)
    assert found, f"no code block after {marker!r}"
    return found.group(1)


def test_the_worked_example(source, tmp_path):
    manual = (source / "docs" / "python.md").read_text(encoding="utf-8")
    program = block_after(manual, "<!-- the example -->")
    output = block_after(manual, "<!-- the output -->")
    (tmp_path / "example.py").write_text(program, encoding="utf-8")
    result = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip("\n") == output
    assert (tmp_path / "out" / "DATA" / "TABLE.DAT").read_bytes() == bytes(range(256)) * 40


def test_the_installed_package():
    package = Path(quorvane.__file__).parent
    assert (package / "py.typed").is_file() and (package / "_core.pyi").is_file()
    assert quorvane.__version__ == quorvane.library_version()
    # The library is inside the extension: nothing to find at run time.
    extension = Path(quorvane._core.__file__)
    needed = subprocess.run(["readelf", "-d", str(extension)], capture_output=True, text=True)
    if needed.returncode == 0:
        assert "quorvane" not in "".join(l for l in needed.stdout.splitlines() if "NEEDED" in l)
    assert "LD_LIBRARY_PATH" not in os.environ


def test_the_type_hints_hold():
    # The package says it is typed (py.typed): its hints pass mypy's strict checks.
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("no mypy (Debian's python3-mypy)")
    package = Path(quorvane.__file__).parent
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                             "--cache-dir", os.devnull, "-p", "quorvane"],
                            cwd=package.parent.parent, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
