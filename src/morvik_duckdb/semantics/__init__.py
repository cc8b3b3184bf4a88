"""The library's public names under a second layout.

The DSL at the top, schema inspection in `inspect`, the standard library in
`std` and the reasoners in `reasoners`. Every name is the very object the
package root binds under that name. Nothing in the library imports this
package.
"""

import morvik_duckdb as _root

globals().update({_name: getattr(_root, _name) for _name in _root.__all__})
_core_all = _root.__all__

from . import inspect  # noqa: E402  (the schema inspection module, not the interpreter's)
from . import reasoners  # noqa: E402
from . import std  # noqa: E402

__all__ = list(_core_all) + ["inspect", "reasoners", "std"]
