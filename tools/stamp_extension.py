#!/usr/bin/env python3
"""Append DuckDB's extension metadata footer to a shared library.

The footer is a WebAssembly-style custom section named "duckdb_signature": a
22-byte header, eight 32-byte NUL-padded metadata fields written last field
first, and a 256-byte signature area (zeros: the file is unsigned).

Fields, in order: magic "4", platform, DuckDB (C API) version, extension
version, ABI type, and three unused ones.
"""
from __future__ import annotations

import argparse
import contextlib
import os
import sys
import tempfile
from pathlib import Path

FIELD_SIZE = 32
FIELD_COUNT = 8
SIGNATURE_SIZE = 256
MAGIC = "4"
# Custom section id 0, section length 531 (LEB128), name length 16, the name, then
# the payload length 512 (LEB128).
HEADER = b"\x00" + b"\x93\x04" + b"\x10" + b"duckdb_signature" + b"\x80\x04"
FOOTER_SIZE = len(HEADER) + FIELD_SIZE * FIELD_COUNT + SIGNATURE_SIZE


def _field(text: str) -> bytes:
    data = text.encode("utf-8")
    if len(data) > FIELD_SIZE:
        raise ValueError(f"metadata field {text!r} is longer than {FIELD_SIZE} bytes")
    return data.ljust(FIELD_SIZE, b"\x00")


def build_footer(platform: str, api_version: str, extension_version: str, abi_type: str,
                 magic: str = MAGIC) -> bytes:
    fields = [magic, platform, api_version, extension_version, abi_type, "", "", ""]
    body = b"".join(_field(value) for value in reversed(fields))
    footer = HEADER + body + b"\x00" * SIGNATURE_SIZE
    assert len(footer) == FOOTER_SIZE
    return footer


def read_footer(path: Path) -> dict[str, str] | None:
    """The metadata fields of a stamped file, or None when it carries no footer."""
    data = path.read_bytes()
    if len(data) < FOOTER_SIZE:
        return None
    footer = data[-FOOTER_SIZE:]
    if not footer.startswith(HEADER):
        return None
    raw = footer[len(HEADER):len(HEADER) + FIELD_SIZE * FIELD_COUNT]
    fields = [raw[i * FIELD_SIZE:(i + 1) * FIELD_SIZE].rstrip(b"\x00").decode("utf-8")
              for i in range(FIELD_COUNT)][::-1]
    return {"magic": fields[0], "platform": fields[1], "api_version": fields[2],
            "extension_version": fields[3], "abi_type": fields[4]}


def stamp(source: Path, dest: Path, platform: str, api_version: str, extension_version: str,
          abi_type: str) -> None:
    """Write `source` plus the footer to `dest`.

    The new file replaces `dest` by a rename, never by rewriting it in place: a process that
    has the old file loaded keeps its mapping intact instead of crashing.
    """
    footer = build_footer(platform, api_version, extension_version, abi_type)
    data = Path(source).read_bytes()
    dest = Path(dest)
    fd, tmp = tempfile.mkstemp(prefix=dest.name + ".", suffix=".tmp", dir=dest.parent)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.write(footer)
        os.chmod(tmp, 0o644)
        os.replace(tmp, dest)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", type=Path, help="the (stripped) shared library")
    parser.add_argument("dest", type=Path, help="the .duckdb_extension file to write")
    parser.add_argument("--platform", required=True, help="e.g. linux_amd64")
    parser.add_argument("--api-version", required=True, help="e.g. v1.5.6")
    parser.add_argument("--extension-version", required=True)
    parser.add_argument("--abi-type", default="C_STRUCT")
    args = parser.parse_args(argv)
    stamp(args.source, args.dest, args.platform, args.api_version, args.extension_version, args.abi_type)
    return 0


if __name__ == "__main__":
    sys.exit(main())
