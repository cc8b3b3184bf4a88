"""The standard function library under the second layout: the same modules and names.

Every module of `morvik_duckdb.std` is also importable by its dotted name
under this package, and is the same module object.
"""

import importlib as _importlib
import pkgutil as _pkgutil
import sys as _sys

import morvik_duckdb.std as _std
from morvik_duckdb.std import *  # noqa: F401,F403

# Copied before the loop below binds submodules such as `list` over the built-in names.
__all__ = [*_std.__all__]

for _module_info in _pkgutil.iter_modules(_std.__path__):
    _module = _importlib.import_module(_std.__name__ + "." + _module_info.name)
    _sys.modules[__name__ + "." + _module_info.name] = _module
    globals().setdefault(_module_info.name, _module)
del _module_info, _module

