"""The canonical plan-cache key of a query.

Generated aliases carry the model's running counter, so two builds of one
query serialize differently. For the length of one serialization every
generated reference alias is replaced by a position-derived name and every
union alias by a digest of the union's own text; every alias is put back on
every exit. The query serializer is passed in by the caller, which keeps
this module out of the compiler's import cycle.
"""

import contextlib
import datetime
import decimal
import hashlib
import marshal
import re
import uuid
import weakref

from ..dsl.concept_helpers import CallableString
from .ast_serializer import structural_stand_in
from ..dsl.nodes import _classes_named, _own_fields, node_classes, reachable

__all__ = [
    "canonical_plan_cache_key", "canonical_signature", "is_structural_key",
    "memoized_plan_cache_key", "stable_reference_aliases", "structural_plan_cache_key",
]

_CANON_PREFIX = "__veskck"
_UNION_PREFIX = _CANON_PREFIX + "u"
_CANON_TAG = "c\x00"
_RAW_TAG = "r\x00"
_STOP_KINDS = frozenset(
    {
        "CallableDict",
        "Concept",
        "DataFrameWrapper",
        "ForeignKey",
        "Model",
        "PathTraversal",
        "Property",
        "Relationship",
        "RpqPathResult",
        "RpqQuery",
        "Type",
    }
)
_SKIP_ATTRS = frozenset(
    {"_model", "con", "concept", "model", "pattern", "prop_obj", "properties", "ref_obj", "rel",
     "traversal", "type_obj"}
)
_TRAVERSAL_KINDS = frozenset({"PathTraversal", "RpqPathResult"})
_ATOMIC = (str, bytes, bytearray, int, float, complex, bool)


def _walk(obj, seen, out, unions, traversals=None):
    """Collect references, unions and traversals reachable from `obj`, each once.

    Depth-first pre-order over every field (`dsl.nodes.reachable`): the key
    must see every reference the serialized text names, acquired fields
    included.
    """
    reference_class = node_classes().ConceptReference
    union_class = node_classes().UnionQuery
    traversal_classes = tuple(_classes_named(_TRAVERSAL_KINDS))

    def on_skipped(value):
        if traversals is not None and isinstance(value, traversal_classes):
            if id(value) not in seen:
                seen.add(id(value))
                traversals.append(value)

    for obj in reachable(obj, _STOP_KINDS, _SKIP_ATTRS, seen, on_skipped):
        if isinstance(obj, _ATOMIC) or id(obj) in seen:
            continue
        if type(obj) is reference_class:
            out.append(obj)
            continue
        if type(obj) is union_class:
            unions.append(obj)
        elif traversals is not None and isinstance(obj, traversal_classes):
            traversals.append(obj)


def _own(obj, name):
    try:
        return object.__getattribute__(obj, "__dict__").get(name)
    except (AttributeError, TypeError):
        return None


def _digest(text):
    return hashlib.blake2b(text.encode("utf-8"), digest_size=16).hexdigest()


def canonical_plan_cache_key(query, serialize_query):
    """The plan-cache key: the query's wire AST with generated aliases canonicalised.

    Aliases are changed on the caller's own objects for the length of the
    call and put back, as the very same objects, on every exit.
    """
    refs, unions = [], []
    _walk(query, set(), refs, unions)
    eligible, order, by_alias = {}, [], {}
    for ref in refs:
        alias = _own(ref, "alias")
        if not isinstance(alias, str):
            continue
        text = str.__str__(alias)
        if text not in eligible:
            eligible[text] = True
            order.append(text)
            by_alias[text] = []
        by_alias[text].append(ref)
        if not _own(ref, "_auto_alias"):
            eligible[text] = False
    union_aliases = [
        str.__str__(a) for a in (getattr(u, "alias", None) for u in unions) if isinstance(a, str)
    ]
    if any(t.startswith(_CANON_PREFIX) for t in order + union_aliases):
        return _RAW_TAG + serialize_query(query)
    renames = []
    index = 0
    for text in order:
        if not eligible[text]:
            continue
        canonical = _CANON_PREFIX + str(index)
        index += 1
        for ref in by_alias[text]:
            renames.append((ref, _own(ref, "alias"), canonical))
    if not renames and not unions:
        return _RAW_TAG + serialize_query(query)
    restore = []
    try:
        for ref, previous, canonical in renames:
            restore.append((ref, previous))
            ref.alias = CallableString(canonical, ref)
        signatures = []
        for union in reversed(unions):
            alias = getattr(union, "alias", None)
            if not isinstance(alias, str):
                continue
            try:
                signature = serialize_query(union)
            except Exception:
                continue
            digest = _digest(signature)
            restore.append((union, alias))
            union.alias = _UNION_PREFIX + digest
            signatures.append(signature)
        return _CANON_TAG + serialize_query(query) + "".join("\x00" + s for s in signatures)
    finally:
        for obj, previous in restore:
            obj.alias = previous


@contextlib.contextmanager
def stable_reference_aliases(query):
    """For the length of the block, generated reference aliases are numbered by the query itself.

    A generated alias carries the model's running counter (`Order_12`), and the engine names a
    property read after it where two reads share a member name (`Order_12_id`): the column name
    of the same query would depend on what the model built before it. Inside the block each
    generated alias is its concept's name and the position of its first appearance in the query
    (`Order_1`, `Line_2`, ...), skipping names that the query's own aliases hold; every alias is
    put back, as the very same object, on exit.
    """
    refs, unions, traversals = [], [], []
    seen = set()
    _walk(query, seen, refs, unions, traversals)
    # A walk's endpoints live on the walk, outside the query's own tree, and are matched with the
    # query's references by alias text: they are renamed with them.
    for traversal in traversals:
        for end in _walk_endpoints(traversal):
            _walk(end, seen, refs, unions)
    taken, renamed, restore = set(), {}, []
    for ref in refs:
        alias = _own(ref, "alias")
        if isinstance(alias, str) and not _own(ref, "_auto_alias"):
            taken.add(str.__str__(alias))
    for union in unions:
        alias = _own(union, "alias")
        if isinstance(alias, str):
            taken.add(str.__str__(alias))
    position = 0
    try:
        for ref in refs:
            alias = _own(ref, "alias")
            concept_name = getattr(_own(ref, "concept"), "_concept_name", None)
            if not (isinstance(alias, str) and _own(ref, "_auto_alias") and isinstance(concept_name, str)):
                continue
            text = str.__str__(alias)
            if text not in renamed:
                while True:
                    position += 1
                    candidate = concept_name + "_" + str(position)
                    if candidate not in taken:
                        break
                renamed[text] = candidate
            restore.append((ref, alias))
            ref.alias = CallableString(renamed[text], ref)
        yield
    finally:
        for ref, previous in restore:
            ref.alias = previous


def _walk_endpoints(traversal):
    """The references a path walk or a regular path query starts or ends at."""
    pattern = getattr(traversal, "pattern", None)
    args = list(getattr(pattern, "args", ()) or ())
    ends = [args[0], args[2]] if len(args) == 3 else []
    rpq = getattr(traversal, "query", None)
    ends += [getattr(rpq, "start", None), getattr(rpq, "end", None)]
    return [end for end in ends if type(end) is node_classes().ConceptReference]


def canonical_signature(query, serialize_query):
    """A rebuild-stable structural identity of a query (the canonical key itself)."""
    return canonical_plan_cache_key(query, serialize_query)


# ---------------------------------------------------------------------------
# The key memo: a query run again, unchanged, reuses the key of its last run.
#
# The memo holds the key with a fingerprint of the state of every object
# reachable from the query: each object's class, identity and field names,
# each value, and the identity of what the key walk does not enter. Any
# change anywhere below the query (`where`, `select`, an aggregate's `per`,
# a reference made optional, a list edited by hand) changes the fingerprint,
# and the key is computed again. Whatever the fingerprint cannot vouch for
# (an object of another library that may change in place, a traversal or a
# pattern, a mapping with object keys) leaves the query without a memo.
# A traversal reached anywhere, skipped fields included, does too: its names
# are made canonical in place before each key.

# id(query) -> (weak reference to the query, fingerprint, key); kept off the
# query itself, where every walk over its fields would meet it. The
# fingerprint is None after a query's first key, False for a query it cannot
# vouch for.
_MEMOS = {}
# Reached without being entered, they stand for themselves: schema objects
# change only with the schema, and a schema change empties the cache.
_IDENTITY_KINDS = frozenset({"Concept", "ForeignKey", "Model", "Property", "Relationship", "Type"})
_IMMUTABLE_VALUES = (
    type(None), datetime.date, datetime.time, datetime.timedelta, decimal.Decimal, uuid.UUID,
)
_UNVOUCHED_FIELDS = frozenset({"pattern", "traversal"})


class _Unvouched(Exception):
    """The query holds something its fingerprint cannot vouch for."""


def _value_token(value):
    # Only text and integers by value: equal values of other kinds may write
    # differently (0.0 and -0.0, Decimal 1.0 and 1.00, one instant in two zones).
    if value is None or type(value) in (str, bytes, int, bool) or isinstance(value, str):
        return (type(value), value)
    return (type(value), repr(value))


def _fingerprint(query):
    """The state of everything the key of `query` is computed from, as a tuple of plain values."""
    tokens = []
    seen = set()
    stop_classes = _classes_named(_STOP_KINDS)
    identity_classes = _classes_named(_IDENTITY_KINDS)
    traversal_classes = tuple(_classes_named(_TRAVERSAL_KINDS))

    def on_skipped(value):
        if value is None or isinstance(value, _ATOMIC):
            tokens.append(_value_token(value))
            return
        if isinstance(value, traversal_classes):
            raise _Unvouched()
        tokens.append(("id", id(value)))

    for obj in reachable(query, _STOP_KINDS, _SKIP_ATTRS, seen, on_skipped):
        if isinstance(obj, _ATOMIC) or isinstance(obj, _IMMUTABLE_VALUES):
            tokens.append(_value_token(obj))
            continue
        if id(obj) in seen:
            tokens.append(("id", id(obj)))
            continue
        klass = type(obj)
        if isinstance(obj, (list, tuple, set, frozenset)):
            tokens.append((klass, id(obj), len(obj)))
            continue
        if isinstance(obj, dict):
            keys = tuple(obj)
            if not all(isinstance(k, _ATOMIC) for k in keys):
                raise _Unvouched()
            tokens.append((klass, id(obj), tuple(_value_token(k) for k in keys)))
            continue
        if not (getattr(klass, "__module__", None) or "").startswith("morvik_duckdb"):
            raise _Unvouched()
        if isinstance(obj, traversal_classes):
            raise _Unvouched()
        if klass in stop_classes:
            if klass not in identity_classes:
                raise _Unvouched()
            tokens.append((klass, id(obj)))
            continue
        fields = _own_fields(obj)
        if fields is None:
            raise _Unvouched()
        if any(fields.get(name) is not None for name in _UNVOUCHED_FIELDS):
            raise _Unvouched()
        tokens.append((klass, id(obj), tuple(fields)))
    return tuple(tokens)


def memoized_plan_cache_key(query, serialize_query, prepare=None):
    """`canonical_plan_cache_key` of `query`, reused while the query is as it was at its last run.

    `prepare(query)` runs before a key is computed and may change the query
    in place; a memo is only ever stored for a query it has prepared, and
    stands only for a query without traversals, so a query that hits its memo
    is as `prepare` left it and is not prepared again. A query is fingerprinted
    from its second key on: most queries are built, run once and dropped.
    """
    ident = id(query)
    memo = _MEMOS.get(ident)
    if memo is not None and memo[0]() is not query:
        memo = None
    if memo is not None and memo[1]:
        if _vouched_fingerprint(query) == memo[1]:
            return memo[2]
    if prepare is not None:
        prepare(query)
    if memo is None:
        fingerprint = None
    elif memo[1] is False:
        fingerprint = False
    else:
        fingerprint = _vouched_fingerprint(query)
        if fingerprint is None:
            fingerprint = False
    key = canonical_plan_cache_key(query, serialize_query)
    try:
        ref = weakref.ref(query, lambda _ref: _forget(ident, _ref))
    except TypeError:
        return key
    # The last field holds what the query's road learnt of it while it stays as it is.
    _MEMOS[ident] = (ref, fingerprint, key, {})
    return key


def unchanged_memo_notes(query):
    """The notes on the memo of `query` while the query is as it was at its last key, else None.

    Only a vouched memo (one with a fingerprint) has notes: a query built, run
    once and dropped never pays for the comparison.
    """
    memo = _MEMOS.get(id(query))
    if memo is None or memo[0]() is not query or not memo[1]:
        return None
    if _vouched_fingerprint(query) != memo[1]:
        return None
    return memo[3]


def note_on_memo(query, **notes):
    """Add notes to the vouched memo of `query`; they go with it when the query changes."""
    memo = _MEMOS.get(id(query))
    if memo is not None and memo[0]() is query and memo[1]:
        memo[3].update(notes)


def _vouched_fingerprint(query):
    try:
        return _fingerprint(query)
    except _Unvouched:
        return None


def _forget(ident, ref):
    """Drop the memo of a query that is gone (and only its own: the id may be taken again)."""
    memo = _MEMOS.get(ident)
    if memo is not None and memo[0] is ref:
        _MEMOS.pop(ident, None)


# ---------------------------------------------------------------------------
# The structural key: what a query built anew looks up the plan cache by.
#
# One pass over the query's objects gives a tuple of plain tokens: each
# object's class and field names, each value, each list's length, the
# identity of schema objects (the cache is emptied when the schema changes,
# and schema objects live as long as the model), and, for an object reached
# again, the position of its first visit, so the sharing of nodes is part of
# the key. Generated names (reference aliases from the model's running
# counter, generated query and set-operation names) become their position
# among the generated names, so two builds of one query have one key. A query
# that also spells a generated name as text, or holds anything the memo's
# fingerprint could not vouch for either (see `_fingerprint`) has no
# structural key and is keyed by its serialized text. The key is a digest of
# the tokens, never equal to a text key.

_GENERATED_QUERY_NAME = re.compile(r"query_\d+\Z")
# A set operation's alias: its operation's name and the model's running counter (`union_all_12`).
_GENERATED_SET_OPERATION_NAME = re.compile(r"(union|union_all|intersect|except)_\d+\Z")
_STRUCTURAL_TAG = "s\x00"


def structural_plan_cache_key(query):
    """The structural key of `query`, or None when it cannot vouch for it.

    The key is a digest of the tokens (each class written by its module and
    name, each value as plain text, number or bytes): the cache charges a
    key by its text, and a digest is short whatever the size of the query.
    """
    try:
        # Format 2 writes every value in full (no back references), so equal tokens write equally.
        written = marshal.dumps(_structural_key(query), 2)
    except (_Unvouched, ValueError):
        return None
    return _STRUCTURAL_TAG + hashlib.blake2b(written, digest_size=32).hexdigest()


_VALUE, _SEQUENCE, _MAPPING, _NODE, _SCHEMA, _FOREIGN = range(6)


_CATEGORIES = {}


def _category(klass, cache=_CATEGORIES):
    """How the structural key treats an object of `klass` (decided once per class)."""
    category = cache.get(klass)
    if category is None:
        classes = node_classes()
        if klass is type(None) or issubclass(klass, _ATOMIC + _IMMUTABLE_VALUES):
            category = _VALUE
        elif issubclass(klass, (list, tuple, set, frozenset)):
            category = _SEQUENCE
        elif issubclass(klass, dict):
            category = _MAPPING
        elif klass in _classes_named(_IDENTITY_KINDS):
            category = _SCHEMA
        elif (
            (getattr(klass, "__module__", None) or "").startswith("morvik_duckdb")
            and klass not in _classes_named(_STOP_KINDS)
            and not issubclass(klass, tuple(_classes_named(_TRAVERSAL_KINDS)))
            and klass is not getattr(classes, "CallableDict", None)
        ):
            category = _NODE
        else:
            category = _FOREIGN
        cache[klass] = category
    return category


def is_structural_key(key):
    """Whether `key` is a structural key (not a serialized text, nor a tagged key)."""
    return type(key) is str and key.startswith(_STRUCTURAL_TAG)


def _class_name(klass, cache={}):
    name = cache.get(klass)
    if name is None:
        name = cache[klass] = (getattr(klass, "__module__", None) or "") + "." + klass.__qualname__
    return name


def _plain_token(value):
    """`_value_token` in plain values only: the class by name, the value as text, number or bytes."""
    klass = type(value)
    if value is None:
        return None
    if klass in (str, int, bool, bytes):
        return (_class_name(klass), value)
    if isinstance(value, str):
        return (_class_name(klass), str.__str__(value))
    return (_class_name(klass), repr(value))


def _skipped_token(value, texts):
    """A skipped field's value: a plain value, a schema object, or a list or tuple of them.

    Its texts join `texts`.
    """
    category = _category(type(value))
    if category == _VALUE:
        if isinstance(value, str):
            texts.add(str.__str__(value))
        return _plain_token(value)
    if category == _SCHEMA:
        return (_class_name(type(value)), id(value))
    if type(value) in (list, tuple):
        return (_class_name(type(value)),) + tuple(_skipped_token(v, texts) for v in value)
    raise _Unvouched()


def _stand_in(value):
    """What the key walks in place of a skipped value it cannot write (a graph algorithm call's
    relationship, built anew by every call); `_Unvouched` when there is none."""
    stand_in = structural_stand_in(value)
    if stand_in is None:
        raise _Unvouched()
    return stand_in


# What a compile or a plan-cache hit writes on a query (see `compiler.main.QUERY_FLAGS`), with the
# value a query that states nothing holds: an answer about the query, not part of its question. A
# query that ran once and one built anew share their key; a split's outer query, whose
# `_graph_ctes` carries the SQL of its inner part, keeps that field in its key.
_RESULT_FLAGS = {"is_contradiction": False, "is_unsolvable": False, "_graph_ctes": {}}


def _without_result_flags(fields):
    """The fields of a query without the result flags that hold nothing but their empty value."""
    return {
        name: value for name, value in fields.items()
        if name not in _RESULT_FLAGS or not (value is None or value == _RESULT_FLAGS[name])
    }


def _structural_key(query):
    """The tokens of the structural key of `query`, a tuple of plain values; `_Unvouched` if none."""
    tokens = []
    append = tokens.append
    position = {}
    texts = set()
    generated = {}
    reference_class = node_classes().ConceptReference
    query_class = node_classes().Query
    set_operation_class = node_classes().UnionQuery

    def generated_name(text):
        name = str.__str__(text)
        if name not in generated:
            generated[name] = len(generated)
        return ("generated", generated[name])

    # Depth-first pre-order on an explicit stack; the marker before a skipped
    # field's value lets only plain values and schema objects pass there. The
    # commonest values (text, numbers, None) are written here directly, as
    # `_plain_token` writes them: a query's key is taken on every run.
    skipped = object()
    stack = [query]
    pop = stack.pop
    categories = _CATEGORIES
    str_name, int_name, bool_name = _class_name(str), _class_name(int), _class_name(bool)
    while stack:
        obj = pop()
        if obj is skipped:
            value = pop()
            try:
                append(_skipped_token(value, texts))
            except _Unvouched:
                stack.append(_stand_in(value))
            continue
        klass = type(obj)
        if klass is str:
            texts.add(obj)
            append((str_name, obj))
            continue
        if obj is None:
            append(None)
            continue
        if klass is int:
            append((int_name, obj))
            continue
        if klass is bool:
            append((bool_name, obj))
            continue
        category = categories.get(klass)
        if category is None:
            category = _category(klass)
        if category == _VALUE:
            if issubclass(klass, str):
                texts.add(str.__str__(obj))
            append(_plain_token(obj))
            continue
        if category == _SCHEMA:
            append((_class_name(klass), id(obj)))
            continue
        if category == _FOREIGN:
            raise _Unvouched()
        ident = id(obj)
        if ident in position:
            append(("again", position[ident]))
            continue
        position[ident] = len(position)
        if category == _SEQUENCE:
            append((_class_name(klass), len(obj)))
            stack.extend(reversed(list(obj)))
            continue
        if category == _MAPPING:
            keys = tuple(obj)
            if not all(_category(type(k)) == _VALUE for k in keys):
                raise _Unvouched()
            texts.update(str.__str__(k) for k in keys if isinstance(k, str))
            append((_class_name(klass), tuple(_plain_token(k) for k in keys)))
            stack.extend(reversed(list(obj.values())))
            continue
        fields = _own_fields(obj)
        if fields is None or (
            not _UNVOUCHED_FIELDS.isdisjoint(fields)
            and any(fields.get(name) is not None for name in _UNVOUCHED_FIELDS)
        ):
            raise _Unvouched()
        alias = fields.get("alias")
        renamed = None
        if isinstance(alias, str) and (
            (klass is reference_class and fields.get("_auto_alias"))
            or (klass is query_class and _GENERATED_QUERY_NAME.match(alias))
            or (klass is set_operation_class and _GENERATED_SET_OPERATION_NAME.match(alias))
        ):
            renamed = generated_name(alias)
        if klass is query_class and not _RESULT_FLAGS.keys().isdisjoint(fields):
            fields = _without_result_flags(fields)
        append((_class_name(klass), tuple(fields)))
        children = []
        for name, child in fields.items():
            if name == "alias" and renamed is not None:
                append(renamed)
            elif name in _SKIP_ATTRS:
                children.append(skipped)
                children.append(child)
            else:
                children.append(child)
        stack.extend(reversed(children))
    if not texts.isdisjoint(generated):
        raise _Unvouched()
    return tuple(tokens)
