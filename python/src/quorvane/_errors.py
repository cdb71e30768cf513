# SPDX-License-Identifier: MIT
"""The package's exceptions, raised for the library's error results."""
from . import _core

__all__ = ["Error", "UnsafeName", "error_for"]


class Error(Exception):
    """A failure the library reported.

    ``code`` is the library's error number (``qv_error``), ``message`` its fixed text and
    ``detail`` what the library added about this failure (which member, block or byte), or "".
    ``str()`` gives the message, followed by the detail when there is one.
    """

    def __init__(self, code: int, detail: str = "") -> None:
        self.code = int(code)
        self.message = _core.error_message(self.code)
        self.detail = detail
        super().__init__(f"{self.message}: {detail}" if detail else self.message)


class UnsafeName(Error):
    """A name the library refuses: one that would leave the folder it is extracted to, or
    one it cannot store (too long, or not in the archive's code page)."""


_NAME_CODES = {_core.ERRORS["UNSAFE_NAME"], _core.ERRORS["NAME"]}


def error_for(code: int, detail: str = "") -> Error:
    """The exception for the library's error ``code`` with its ``detail``."""
    return (UnsafeName if code in _NAME_CODES else Error)(code, detail)
