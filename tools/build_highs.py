#!/usr/bin/env python3
"""Build the HiGHS solver as static libraries with position-independent code, cached per user.

The C++ sources come from the pinned `highspy` source distribution on the package index (checked
against its sha256). The unpacked tree and the installed libraries live in a per-user cache, so
rebuilding the engine never rebuilds HiGHS. Prints the install prefix (include/, lib/) on stdout.
"""
from __future__ import annotations

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

VERSION = "1.16.1"
SHA256 = "09d0f85d61ca8b1caa0b7bcaa02e75a51d11aaa5ff789b9d19637a99db6c56d4"
LIBRARIES = ("libhighs.a", "libhighs_extras.a")

# Static, position-independent, no tools, no compression, no optional solvers; the extras library
# static too (a shared one is looked up with dlopen at run time).
CMAKE_OPTIONS = (
    "-DCMAKE_BUILD_TYPE=Release",
    "-DBUILD_SHARED_LIBS=OFF",
    "-DCMAKE_POSITION_INDEPENDENT_CODE=ON",
    "-DBUILD_TESTING=OFF",
    "-DBUILD_EXAMPLES=OFF",
    "-DBUILD_CXX_EXE=OFF",
    "-DZLIB=OFF",
    "-DFAST_BUILD=ON",
    "-DBUILD_SHARED_EXTRAS_LIB=OFF",
    "-DHIPO=OFF",
    "-DCMAKE_INSTALL_LIBDIR=lib",
)


def _cache_root() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "morvik_duckdb"


def _prefix() -> Path:
    # The options are part of the key: a change of flags builds afresh beside the old build.
    key = hashlib.sha256("\n".join(CMAKE_OPTIONS).encode()).hexdigest()[:10]
    return _cache_root() / f"highs-{VERSION}-{key}"


def _installed(prefix: Path) -> bool:
    return all((prefix / "lib" / name).is_file() for name in LIBRARIES) and (
        prefix / "include" / "highs" / "Highs.h"
    ).is_file()


def _download(into: Path) -> Path:
    # pip only fetches the archive; "-I" finds the interpreter's own pip inside an isolated build.
    spec = f"highspy=={VERSION}"
    for pip in ([sys.executable, "-I", "-m", "pip"], [sys.executable, "-m", "pip"]):
        cmd = pip + ["download", "--no-deps", "--no-build-isolation", "--no-binary", "highspy", "-d", str(into), spec]
        if subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            break
        cmd.remove("--no-build-isolation")
        if subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            break
    archive = into / f"highspy-{VERSION}.tar.gz"
    if not archive.is_file():
        raise SystemExit(f"no source archive of highspy {VERSION} was downloaded")
    digest = hashlib.sha256(archive.read_bytes()).hexdigest()
    if digest != SHA256:
        raise SystemExit(f"highspy-{VERSION}.tar.gz has sha256 {digest}, expected {SHA256}")
    return archive


def _unpack(archive: Path, dest: Path) -> Path:
    with tarfile.open(archive, "r:gz") as tar:
        for member in tar.getmembers():
            name = Path(member.name)
            if name.is_absolute() or ".." in name.parts or member.issym() or member.islnk():
                raise SystemExit(f"unsafe member {member.name} in {archive.name}")
        tar.extractall(dest)
    tree = dest / f"highspy-{VERSION}"
    # The source distribution lacks two files the top-level CMake list asks for.
    (tree / "app").mkdir(exist_ok=True)
    (tree / "app" / "CMakeLists.txt").touch()
    (tree / "highs.pc.in").touch()
    return tree


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--generator", default="")
    parser.add_argument("--make-program", default="")
    parser.add_argument("--cmake", default="cmake")
    args = parser.parse_args()

    prefix = _prefix()
    if not _installed(prefix):
        prefix.parent.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=prefix.parent, prefix="highs-build-") as tmp:
            work = Path(tmp)
            tree = _unpack(_download(work), work)
            build = work / "build"
            staging = work / "install"
            generator = ["-G", args.generator] if args.generator else []
            if args.make_program:
                generator.append(f"-DCMAKE_MAKE_PROGRAM={args.make_program}")
            configure = [args.cmake, "-S", str(tree), "-B", str(build), *generator, *CMAKE_OPTIONS,
                         f"-DCMAKE_INSTALL_PREFIX={staging}"]
            out = sys.stderr
            for cmd in (configure,
                        [args.cmake, "--build", str(build), "--parallel", str(args.jobs)],
                        [args.cmake, "--install", str(build)]):
                if subprocess.run(cmd, stdout=out, stderr=out).returncode != 0:
                    raise SystemExit("building HiGHS failed: " + " ".join(cmd[:3]))
            if not all((staging / "lib" / name).is_file() for name in LIBRARIES):
                raise SystemExit("the HiGHS build installed no " + ", ".join(LIBRARIES))
            # Rename into place as a whole, so a concurrent or interrupted build never leaves
            # a half-filled prefix behind.
            try:
                staging.rename(prefix)
            except OSError:
                if not _installed(prefix):
                    raise
    print(prefix)
    return 0


if __name__ == "__main__":
    sys.exit(main())
