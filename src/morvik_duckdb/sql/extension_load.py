"""Loading an extension file into a connection: the first of its candidate files that loads."""

import os

from .quoting import sql_string_literal

__all__ = ["load_first_file"]


def load_first_file(con, paths, label):
    """LOAD the first existing file of `paths` that loads into `con`; its path, or None.

    Each failure is reported on standard output and the next file tried; the
    file that loads is reported as "LOADED <label> FROM: <path>".
    """
    for path in paths:
        if not os.path.exists(path):
            continue
        try:
            con.execute("LOAD " + sql_string_literal(path) + ";")
        except Exception as exc:
            print("Error loading " + path + ": " + str(exc))
            continue
        print("LOADED " + label + " FROM: " + path)
        return path
    return None
