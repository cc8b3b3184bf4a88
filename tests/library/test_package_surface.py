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
