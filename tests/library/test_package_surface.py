"""What `import morvik_duckdb` binds."""
import morvik_duckdb as md


def test_type_aliases_are_the_same_objects():
    assert md.Int is md.Integer and md.Int64 is md.Integer
    assert md.Bool is md.Boolean


def test_decimal_is_a_sized_number():
    assert str(md.Decimal(18, 2)) == str(md.Number.size(18, 2))


def test_star_import_binds_exactly_the_public_names():
    namespace = {}
    exec("from morvik_duckdb import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(md.__all__)
    assert len(md.__all__) == len(set(md.__all__))


def test_aggregate_vocabulary_is_bound_at_the_root():
    from morvik_duckdb.std import aggregates

    for name in ("count", "sum", "per", "rank", "top"):
        assert getattr(md, name) is getattr(aggregates, name)
    assert not hasattr(md, "_name")
    assert "_aggregates_module" not in md.__all__


# The public names in their fixed order: the declaration vocabulary, the free
# DSL, the standard-library modules and the names bound from them.
ROOT_ORDER = [
    "Parameter", "Model", "Concept", "concept_union", "Property", "ForeignKey", "JoinTable",
    "Relationship", "Float", "Integer", "Int", "Int64", "Bool", "data", "New", "rank_asc",
    "rank_desc", "Decimal", "String", "Boolean", "Date", "DateTime", "Number", "Any", "select",
    "where", "define", "require", "not_", "not_sql", "union", "concat", "intersect", "except_",
    "alias", "distinct", "strings", "math", "datetime", "aggregates", "alglib", "regex", "numbers",
    "constraints", "list_module", "struct_module", "json_module", "blob_module", "bitstring_module",
    "map_module", "union_module", "geometry_module", "enum_module", "system_module", "Catalog",
    "per", "Graph", "path", "Semiring", "TROPICAL", "VITERBI", "SPANNING", "least", "greatest",
    "log10", "log2", "md5", "sha256", "fivm_bulk_load",
]
NUMBERS_NAMES = [
    "hash", "cast", "try_cast", "parse_uuid", "uuid_to_string", "parse_float", "parse_int64",
    "parse_int128", "decimal", "parse_decimal", "precision", "scale", "digits_to_bits", "size",
    "is_number", "parse",
]
# Names whose subsystems are not in this build yet; each takes its place in
# the order as soon as the root binds it.
NOT_BUILT = {
    "union", "concat", "intersect", "except_", "strings", "math", "datetime", "alglib",
    "regex", "numbers", "constraints", "list_module", "struct_module", "json_module", "blob_module",
    "bitstring_module", "map_module", "union_module", "geometry_module", "enum_module",
    "system_module", "Graph", "path", "least", "greatest", "log10", "log2", "md5", "sha256",
    "fivm_bulk_load", *NUMBERS_NAMES,
}
FREE_DSL = ["where", "select", "define", "require", "data", "New", "rank_asc", "rank_desc", "not_", "not_sql",
            "alias", "distinct"]


def test_public_names_stand_in_their_fixed_order():
    from morvik_duckdb.std import aggregates

    full = ROOT_ORDER + list(aggregates.PUBLIC_NAMES) + NUMBERS_NAMES
    expected = [name for name in full if name not in NOT_BUILT or name in vars(md)]
    assert md.__all__ == expected + ["QueryError"]
    for name in md.__all__:
        assert getattr(md, name) is not None
    assert "paths" not in vars(md)
    assert "_numbers_module" not in md.__all__


def test_free_dsl_is_bound_at_the_root():
    from morvik_duckdb.model import semantic_helpers

    for name in FREE_DSL:
        assert getattr(md, name) is getattr(semantic_helpers, name)


def test_importing_the_package_loads_no_engine_driver_or_optional_backend():
    import subprocess
    import sys

    probe = "import sys, morvik_duckdb; print(sorted({'duckdb', 'torch'} & set(sys.modules)))"
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_semantics_layout_binds_the_same_objects():
    import morvik_duckdb.semantics as semantics

    assert semantics._core_all is md.__all__
    assert semantics.__all__ == md.__all__ + ["inspect", "reasoners", "std"]
    for name in md.__all__:
        assert getattr(semantics, name) is getattr(md, name)
    assert semantics.where is md.where and semantics.Model is md.Model
    assert semantics.inspect.schema.__module__ == "morvik_duckdb.semantics.inspect"
    namespace = {}
    exec("from morvik_duckdb.semantics.reasoners import *", namespace)
    assert set(namespace) - {"__builtins__"} == {"graph", "prescriptive", "predictive"}


def test_semantics_reasoners_bind_what_their_reasoners_define():
    import importlib

    from morvik_duckdb.semantics import reasoners

    for kind in ("graph", "prescriptive", "predictive"):
        source = importlib.import_module("morvik_duckdb.reasoners." + kind)
        layout = getattr(reasoners, kind)
        for name, value in vars(layout).items():
            if not name.startswith("_"):
                assert value is getattr(source, name)


def test_semantics_std_is_the_standard_library_again():
    import importlib
    import pkgutil

    import morvik_duckdb.semantics.std as layout_std
    import morvik_duckdb.std as std

    assert layout_std.__all__ == std.__all__ and layout_std.__all__ is not std.__all__
    for info in pkgutil.iter_modules(std.__path__):
        module = importlib.import_module("morvik_duckdb.semantics.std." + info.name)
        assert module is importlib.import_module("morvik_duckdb.std." + info.name)
        assert getattr(layout_std, info.name) is module
    namespace = {}
    exec("from morvik_duckdb.semantics.std import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(std.__all__)


def _first_called():
    from morvik_duckdb.reasoners.graph.graph import Graph
    from morvik_duckdb.reasoners.predictive.predictive_tabicl import TabICL
    from morvik_duckdb.reasoners.prescriptive import Problem

    return [TabICL.__init__, TabICL.predict, TabICL.score, Graph.__init__, Graph.distance, Graph.louvain,
            Problem.solve_info]


def test_the_callables_a_user_calls_first_document_every_argument():
    import inspect

    for call in _first_called():
        doc = inspect.getdoc(call) or ""
        assert len(doc) > 80, call.__qualname__
        for name, parameter in inspect.signature(call).parameters.items():
            if name != "self" and parameter.kind not in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD):
                assert name in doc, (call.__qualname__, name)
