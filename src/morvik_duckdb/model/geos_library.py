"""Where the GEOS C library is: the copy that ships with the installed shapely package.

The engine's geometry functions load GEOS at run time from the path the library
hands over after loading the engine. The package is located without being
imported (importing shapely would load GEOS into the process for nothing). Run as
a script, this prints the path (or nothing), for build tools that need it.
"""

import glob
import importlib.util
import os

# Where wheels keep the library beside the package: auditwheel's <package>.libs
# directory on Linux, delocate's .dylibs inside the package on macOS.
_PATTERNS = (
    ("..", "shapely.libs", "libgeos_c*.so*"),
    (".dylibs", "libgeos_c*.dylib"),
)


def find_geos_library():
    """The GEOS C library file of the installed shapely package, or None."""
    try:
        spec = importlib.util.find_spec("shapely")
    except (ImportError, ValueError):
        return None
    if spec is None or not spec.origin:
        return None
    package_dir = os.path.dirname(os.path.abspath(spec.origin))
    for parts in _PATTERNS:
        found = sorted(p for p in glob.glob(os.path.join(package_dir, *parts)) if os.path.isfile(p))
        if found:
            return os.path.normpath(found[0])
    return None


if __name__ == "__main__":
    print(find_geos_library() or "", end="")
