"""The canonical plan-cache key and the canonical traversal names."""

import datetime
import decimal
import hashlib
import types

import pytest

from morvik_duckdb.compiler.alias_canon import (
    canonical_plan_cache_key,
    canonical_signature,
    memoized_plan_cache_key,
)
from morvik_duckdb.compiler.traversal_canon import canonicalize_traversal_vars
from morvik_duckdb.dsl import path
from morvik_duckdb.dsl.concept_helpers import ConceptReference
from morvik_duckdb.dsl.expression import Expression
from morvik_duckdb.query.union_query import UnionQuery
from morvik_duckdb.sql.model_session import session_of


class Node:
    """A query-like library object holding references in `filters`."""

    __module__ = "morvik_duckdb.fake"

    def __init__(self, filters, alias=None):
        self.filters = filters
        if alias is not None:
            self.alias = alias


def union_query(filters, alias):
    """A real set-operation object holding references in `filters` (its constructor needs queries)."""
    node = object.__new__(UnionQuery)
    node.filters = filters
    node.alias = alias
    return node


def serialize(obj):
    """A stand-in serializer: aliases as they are now, and literals."""
    parts = []
    for f in obj.filters:
        if isinstance(f, ConceptReference):
            parts.append(str(f.alias))
        elif isinstance(f, UnionQuery):
            parts.append("U(" + str(f.alias) + ")" if isinstance(obj, Node) and f is not obj else serialize(f))
        elif isinstance(f, Expression):
            parts.append(str(f.left.alias) + f.op + repr(f.right))
        else:
            parts.append(repr(f))
    return "[" + ",".join(parts) + "]"


def auto(concept, n):
    ref = ConceptReference(concept, concept + "_" + str(n))
    ref._auto_alias = True
    return ref


def build(counter, literal=5):
    a, b = auto("Person", counter), auto("Person", counter + 1)
    boss = ConceptReference("Person", "boss")
    a2 = ConceptReference("Person", str(a.alias))  # a second object sharing a's alias
    a2._auto_alias = True
    return Node([a, boss, b, a2, Expression(a, ">", literal)])


def test_rebuilds_share_a_key_and_literals_split_it():
    key = canonical_plan_cache_key(build(3), serialize)
    assert key == canonical_plan_cache_key(build(9), serialize)
    assert key.startswith("c\x00")
    assert "__veskck0" in key and "__veskck1" in key and "boss" in key
    assert key != canonical_plan_cache_key(build(3, literal=6), serialize)
    assert canonical_signature(build(3), serialize) == key


def test_aliases_are_the_same_objects_after_return_and_after_error():
    query = build(3)
    before = [f.__dict__.get("alias") for f in query.filters[:4]]
    canonical_plan_cache_key(query, serialize)
    assert all(f.alias is b for f, b in zip(query.filters[:4], before))

    def failing(obj):
        if "__veskck0" in serialize(obj):
            raise RuntimeError("boom")
        return serialize(obj)

    with pytest.raises(RuntimeError):
        canonical_plan_cache_key(query, failing)
    assert all(f.alias is b for f, b in zip(query.filters[:4], before))


def test_user_aliases_only_give_the_raw_form_and_a_shared_user_alias_stays():
    user = Node([ConceptReference("P", "me")])
    assert canonical_plan_cache_key(user, serialize) == "r\x00[me]"
    mixed = Node([auto("P", 3), ConceptReference("P", "P_3"), auto("P", 4)])
    assert canonical_plan_cache_key(mixed, serialize) == "c\x00[P_3,P_3,__veskck0]"


def test_a_canonical_looking_alias_makes_the_key_raw():
    ref = auto("P", 1)
    ref.alias = ref.alias.__class__("__veskck7", ref)
    ref._auto_alias = True
    assert canonical_plan_cache_key(Node([ref]), serialize).startswith("r\x00")


def test_union_digest_alias_and_signatures():
    inner = union_query([auto("P", 1)], alias="union_4")
    outer = Node([inner])
    key = canonical_plan_cache_key(outer, serialize)
    signature = "[__veskck0]"
    digest = hashlib.blake2b(signature.encode(), digest_size=16).hexdigest()
    assert key == "c\x00[U(__veskcku" + digest + ")]\x00" + signature
    assert inner.alias == "union_4"


class StubWalk(path.PathTraversal):
    """A walk variable holding only its name and model (the real one needs a declared walk)."""

    __module__ = "morvik_duckdb.fake"
    _var_prefix = "path_var"
    alias = "walk"

    def __repr__(self):
        return "walk"

    def __init__(self, name, model, refuse=()):
        if name is not None:
            self._var_name = name
        self.model = model
        self._refuse = set(refuse)

    def _rebind_traversal_var(self, name):
        if name not in self._refuse:
            self._var_name = name


class StubRpqWalk(path.RpqPathResult):
    __module__ = "morvik_duckdb.fake"
    _var_prefix = "rpq_var"
    __init__ = StubWalk.__init__
    _rebind_traversal_var = StubWalk._rebind_traversal_var


def _walked_model(index_space):
    """A stand-in for a model whose traversal index space is `index_space`."""
    model = types.SimpleNamespace()
    session_of(model).compiling.traversal_var_gen = index_space
    return model


def test_traversal_names_are_made_unique_and_the_index_space_reset():
    model = _walked_model({"path_var": 3})
    first = StubWalk("path_var_q0", model)
    dup = StubWalk("path_var_q0", model, refuse={"path_var_q1"})
    nameless = StubWalk(None, model)
    rpq = StubRpqWalk("rpq_var_q0", model)
    holder = Node([first, dup, rpq])
    holder.traversal = nameless  # never walked, still collected
    canonicalize_traversal_vars(holder)
    assert [first._var_name, dup._var_name, rpq._var_name] == ["path_var_q0", "path_var_q2", "rpq_var_q0"]
    assert nameless._var_name == "path_var_q1"
    assert session_of(model).compiling.traversal_var_gen == {}


def test_query_without_traversals_keeps_the_index_space():
    model = _walked_model({"path_var": 3})
    canonicalize_traversal_vars(Node([auto("P", 1)]))
    assert session_of(model).compiling.traversal_var_gen == {"path_var": 3}


def test_the_key_memo_prepares_a_query_twice_until_it_changes():
    """The first key only marks the query as seen; the second takes its fingerprint."""
    query = build(3)
    prepared = []
    keys = [memoized_plan_cache_key(query, serialize, prepared.append) for _ in range(4)]
    assert len(prepared) == 2 and keys == [canonical_plan_cache_key(query, serialize)] * 4
    query.filters.append(7)
    changed = memoized_plan_cache_key(query, serialize, prepared.append)
    assert len(prepared) == 3 and changed == canonical_plan_cache_key(query, serialize) != keys[0]


@pytest.mark.parametrize("held_in", ["filters", "skipped field"])
def test_a_query_with_a_traversal_is_prepared_and_keyed_at_every_run(held_in):
    traversal = StubWalk(None, _walked_model({}))
    query = build(3)
    if held_in == "filters":
        query.filters.append(traversal)
    else:
        query.traversal = traversal
    prepared = []
    for _ in range(3):
        memoized_plan_cache_key(query, serialize, prepared.append)
    assert len(prepared) == 3


@pytest.mark.parametrize(
    "before, after",
    [
        (0.0, -0.0),
        (decimal.Decimal("1.0"), decimal.Decimal("1.00")),
        (
            datetime.datetime(2024, 1, 1, 12, tzinfo=datetime.timezone.utc),
            datetime.datetime(2024, 1, 1, 13, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
        ),
        (1, True),
    ],
)
def test_a_literal_replaced_by_an_equal_one_that_writes_differently_is_keyed_again(before, after):
    query = build(3, literal=before)
    for _ in range(3):
        memoized_plan_cache_key(query, serialize)
    query.filters[-1].right = after
    assert memoized_plan_cache_key(query, serialize) == canonical_plan_cache_key(query, serialize)
