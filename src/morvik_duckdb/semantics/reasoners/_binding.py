"""How a layout module takes over the names of one reasoner."""

import importlib


def bind_reasoner_names(namespace, reasoner, names):
    """Bind `names` of `morvik_duckdb.reasoners.<reasoner>` in `namespace`, in order.

    A reasoner that defines none of them is not in this build, and gives no
    names; one that defines only some of them is an error.
    """
    source = importlib.import_module("morvik_duckdb.reasoners." + reasoner)
    missing = [name for name in names if not hasattr(source, name)]
    if len(missing) == len(names):
        return
    if missing:
        raise ImportError(
            "morvik_duckdb.reasoners." + reasoner + " does not define " + ", ".join(missing)
        )
    for name in names:
        namespace[name] = getattr(source, name)
