# SPDX-License-Identifier: MIT
"""Builds quorvane._core against libquorvane of the same source tree.

The library is built by its own CMake project (only the static library, which is position-
independent code) and linked into the extension, so the package needs no shared libquorvane and
no LD_LIBRARY_PATH at run time. QUORVANE_BUILD_DIR names an existing CMake build of this tree
whose static library is already built (lib/libquorvane.a), to link instead of building one under
the package's build folder.
"""
import os
import re
import sys
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
HEADER = ROOT / "libquorvane" / "include" / "quorvane" / "quorvane.h"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(quorvane VERSION ([0-9.]+)", text)
    if not found:
        sys.exit("setup.py: no project version in CMakeLists.txt")
    return found.group(1)


class build_ext_with_library(build_ext):
    """Builds the static libquorvane with CMake, then the extension against it."""

    def run(self):
        if not HEADER.is_file():
            sys.exit("setup.py: quorvane must be built from its source tree (libquorvane not found "
                     f"beside {HERE})")
        given = os.environ.get("QUORVANE_BUILD_DIR")
        build = Path(given).resolve() if given else Path(self.build_temp).resolve() / "libquorvane"
        if not given:
            self.spawn(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DQV_TESTS=OFF", "-DQV_BENCH=OFF", "-DQV_WINDOWS=OFF", "-DQV_WEB=OFF",
                        "-DQV_FUZZ=OFF", "-DQV_SANITIZE=OFF"])
            jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
            self.spawn(["cmake", "--build", str(build), "--target", "quorvane_static", "-j", jobs])
        library = build / "lib" / "libquorvane.a"
        if not library.is_file():
            sys.exit(f"setup.py: the build made no {library}")
        for ext in self.extensions:
            ext.include_dirs += [str(HEADER.parent.parent), str(build / "include")]
            ext.extra_objects.append(str(library))
            # Force a relink when the library changed.
            ext.depends.append(str(library))
        super().run()


setup(
    version=project_version(),
    ext_modules=[
        Pybind11Extension(
            "quorvane._core",
            ["src/_core.cpp"],
            cxx_std=17,
            # The library's symbols stay inside the extension.
            extra_link_args=["-Wl,--exclude-libs,ALL"],
        )
    ],
    cmdclass={"build_ext": build_ext_with_library},
    zip_safe=False,
)
