#!/usr/bin/env python3
"""Place duckdb.h and duckdb_extension.h of one exact DuckDB release in a directory.

The headers come from that release's source distribution on PyPI. Downloaded
archives are kept in a per-user cache, so a rebuild costs nothing.
"""
from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

HEADERS = ("duckdb.h", "duckdb_extension.h")


def _cache_dir(version: str) -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "morvik_duckdb" / f"duckdb-{version}-headers"


def _have_headers(directory: Path) -> bool:
    return all((directory / name).is_file() for name in HEADERS)


def _download_sdist(version: str, into: Path) -> Path:
    # pip only fetches the archive here; it is never built or run. Inside a package build's
    # isolated environment pip is hidden from the interpreter; "-I" (isolated mode) ignores
    # that environment's path overrides and finds the interpreter's own pip again.
    spec = f"duckdb=={version}"
    attempts = [[sys.executable, "-I", "-m", "pip"], [sys.executable, "-m", "pip"]]
    for pip in attempts:
        cmd = pip + ["download", "--no-deps", "--no-binary", "duckdb", "-d", str(into), spec]
        if subprocess.run(cmd, stdout=subprocess.DEVNULL).returncode == 0:
            break
    archives = sorted(into.glob(f"duckdb-{version}.tar.gz"))
    if not archives:
        raise SystemExit(f"no source archive of duckdb {version} was downloaded")
    return archives[0]


def _extract_headers(archive: Path, dest: Path) -> None:
    wanted = {f"src/include/{name}": name for name in HEADERS}
    found: dict[str, bytes] = {}
    with tarfile.open(archive, "r:gz") as tar:
        for member in tar:
            if not member.isfile():
                continue
            for suffix, name in wanted.items():
                # The header of DuckDB itself, not of a vendored copy elsewhere.
                if member.name.endswith("external/duckdb/" + suffix) or member.name.endswith("/duckdb/" + suffix):
                    extracted = tar.extractfile(member)
                    if extracted is not None:
                        found[name] = extracted.read()
    missing = [name for name in HEADERS if name not in found]
    if missing:
        raise SystemExit(f"{archive.name} holds no {', '.join(missing)}")
    dest.mkdir(parents=True, exist_ok=True)
    for name, data in found.items():
        (dest / name).write_bytes(data)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--version", required=True)
    parser.add_argument("--dest", required=True, type=Path)
    args = parser.parse_args()

    if _have_headers(args.dest):
        return 0
    cache = _cache_dir(args.version)
    if not _have_headers(cache):
        with tempfile.TemporaryDirectory() as tmp:
            _extract_headers(_download_sdist(args.version, Path(tmp)), cache)
    args.dest.mkdir(parents=True, exist_ok=True)
    for name in HEADERS:
        shutil.copyfile(cache / name, args.dest / name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
