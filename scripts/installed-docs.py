#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Installs Markdown documents of the source tree into one documentation folder of a package,
with their links pointing at what is installed beside them.

Usage: installed-docs.py DESTDIR [SOURCE=INSTALLED_NAME...] -- DOCUMENT...

Each DOCUMENT (a path relative to the source tree) is written into DESTDIR under its file name,
and so is each other file it names (images). A relative link to a DOCUMENT, or to a SOURCE given
as SOURCE=INSTALLED_NAME (LICENSE=copyright, say), points at the installed file (its anchor
kept); a link to a manual page of the source tree (docs/qvarc.1) and the command that reads it
there (`man docs/qvarc.1`) become the installed page's command (`man qvarc`); a relative link to
anything else (a source folder, a file not installed) keeps its text and loses the link; links
to other sites stay as they are.
"""
import os
import posixpath
import re
import shutil
import sys
from pathlib import Path

LINK = re.compile(r"(!?)\[((?:[^\[\]]|\[[^\]]*\])*)\]\(([^)\s]+)\)")
MANUAL = re.compile(r"(?:^|/)([A-Za-z0-9_.-]+)\.[1-9]$")
MAN_COMMAND = re.compile(r"`man (?:[^`\s]*/)?([A-Za-z0-9_.-]+)\.[1-9]`")


def main(argv):
    if "--" not in argv or len(argv) < 3:
        sys.exit(__doc__)
    split = argv.index("--")
    dest = Path(argv[0])
    installed = {}
    for pair in argv[1:split]:
        source, _, name = pair.partition("=")
        installed[posixpath.normpath(source)] = name
    documents = [posixpath.normpath(d) for d in argv[split + 1:]]
    for d in documents:
        installed[d] = posixpath.basename(d)
    dest.mkdir(parents=True, exist_ok=True)
    images = set()

    for document in documents:
        base = posixpath.dirname(document)

        def rewrite(match):
            bang, text, target = match.groups()
            if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
                return match.group(0)
            path, hash_, anchor = target.partition("#")
            resolved = posixpath.normpath(posixpath.join(base, path))
            if resolved in installed:
                return f"{bang}[{text}]({installed[resolved]}{hash_}{anchor})"
            manual = MANUAL.search(resolved)
            if not bang and manual and Path(resolved).is_file():
                return f"{text} (`man {manual.group(1)}`)"
            if bang and Path(resolved).is_file():
                images.add(resolved)
                return f"{bang}[{text}]({posixpath.basename(resolved)})"
            return text if not bang else f"({text})"

        text = Path(document).read_text(encoding="utf-8")
        text = MAN_COMMAND.sub(lambda m: f"`man {m.group(1)}`", LINK.sub(rewrite, text))
        (dest / posixpath.basename(document)).write_text(text, encoding="utf-8")
    for image in sorted(images):
        shutil.copyfile(image, dest / posixpath.basename(image))
    for f in dest.iterdir():
        os.chmod(f, 0o644)


if __name__ == "__main__":
    main(sys.argv[1:])
