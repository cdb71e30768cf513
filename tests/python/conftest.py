# SPDX-License-Identifier: MIT
"""Shared fixtures of the Python package's tests: the fixture archives, qvarc, the source tree."""
import json
import os
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("QV_SOURCE", Path(__file__).resolve().parents[2]))
FIXTURES = Path(os.environ.get("QV_FIXTURES", SOURCE / "tests" / "fixtures"))
BIN = Path(os.environ.get("QV_BIN", SOURCE / "build" / "bin"))


@pytest.fixture(scope="session")
def fixtures() -> Path:
    return FIXTURES


@pytest.fixture(scope="session")
def manifest() -> list:
    return json.loads((FIXTURES / "manifest.json").read_text(encoding="utf-8"))


@pytest.fixture(scope="session")
def source() -> Path:
    return SOURCE


def run_qvarc(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    qvarc = BIN / "qvarc"
    if not qvarc.is_file():
        pytest.skip(f"no qvarc at {qvarc}")
    result = subprocess.run([str(qvarc), *args], capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"qvarc {' '.join(args)}: {result.returncode}\n{result.stderr}")
    return result


@pytest.fixture(scope="session")
def qvarc():
    return run_qvarc
