"""Where the library meets the subsystems that are not built yet.

Each collaborator of a subsystem still to come is named here once, with the
one module that will define it. `lookup` returns it, or None while that
module does not exist; `require` raises `NotImplementedError` instead. A
module that exists but fails to import, or lacks the name, raises at once:
only a module that is not there yet is quietly absent. When a subsystem
lands, its callers import it directly and its row here goes.

Hook points that are not look-ups:

- registering Datalog rules with the engine: the catalog resynchronisation
  (`compiler/catalog_sync.py`) registers them after the constraints once the
  engine has `vesk_register_datalog_rule`; the rewrites of a rule's copies
  that the registration applies are in `compiler/datalog_catalog_sync.py`.
  Until then the library writes what non-recursive rules derive
  (`compiler/datalog_compiler.py`).

This module imports nothing of the package, so any module may use it at any
time.
"""

import importlib
import sys

__all__ = ["import_optional", "lookup", "require"]

# Collaborator name -> the module that will define it.
_MODULES = {
}

_missing_modules = set()


def import_optional(module_name):
    """The module of that name, or None while it does not exist.

    A missing module is remembered, so hot paths do not search the file
    system again on every call; a module imported later by anyone is found in
    `sys.modules`. A module that exists but fails to import raises.
    """
    module = sys.modules.get(module_name)
    if module is not None:
        return module
    if module_name in _missing_modules:
        return None
    try:
        return importlib.import_module(module_name)
    except ModuleNotFoundError as missing:
        if missing.name is not None and module_name.startswith(missing.name):
            _missing_modules.add(module_name)
            return None
        raise


def lookup(name):
    """The named collaborator of a subsystem not built yet, or None while its module is absent."""
    module_name = _MODULES[name]
    module = import_optional(module_name)
    if module is None:
        return None
    try:
        return getattr(module, name)
    except AttributeError:
        raise ImportError(
            "vesk: the module " + module_name + " does not define " + name
        ) from None


def require(name):
    """The named collaborator, or `NotImplementedError` while its subsystem is not built."""
    value = lookup(name)
    if value is None:
        raise NotImplementedError(
            "vesk: " + name + " is not available in this build of morvik_duckdb"
        )
    return value
