"""A helper of the DSL tests: code run as if it belonged to another module."""


def run_as_module(module_name, source, **names):
    """Run `source` as if it were code of the module `module_name`; returns its namespace."""
    namespace = {"__name__": module_name, **names}
    exec(compile(source, f"<{module_name}>", "exec"), namespace)
    return namespace
