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
import functools
import hashlib
import marshal
import operator
import re
import threading
import uuid
import weakref

from ..dsl.concept_helpers import CallableString
from .ast_serializer import structural_stand_in
from ..dsl.nodes import _classes_named, _own_fields, node_classes, reachable
from ..dsl.upper_kinds import DataFrameKind, ModelKind, QueryKind, SetOperationKind

__all__ = [
    "canonical_plan_cache_key", "canonical_signature", "is_structural_key", "keep_structural_key",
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
        "ForeignKey",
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
# The kinds of the layers above that the walk never enters, besides `_STOP_KINDS`.
_STOP_BASES = (DataFrameKind, ModelKind)
_TRAVERSAL_KINDS = frozenset({"PathTraversal", "RpqPathResult"})
_ATOMIC = (str, bytes, bytearray, int, float, complex, bool)


def _walk(obj, seen, out, unions, traversals=None, node_sets=None):
    """Collect references, unions and traversals reachable from `obj`, each once.

    Depth-first pre-order over every field (`dsl.nodes.reachable`): the key
    must see every reference the serialized text names, acquired fields
    included.
    """
    reference_class = node_classes().ConceptReference
    traversal_classes = tuple(_classes_named(_TRAVERSAL_KINDS))

    def on_skipped(value):
        if traversals is not None and isinstance(value, traversal_classes):
            if id(value) not in seen:
                seen.add(id(value))
                traversals.append(value)
        if node_sets is not None:
            node_sets.extend(_node_set_references(value))

    for obj in reachable(obj, _STOP_KINDS, _SKIP_ATTRS, seen, on_skipped, _STOP_BASES):
        if isinstance(obj, _ATOMIC) or id(obj) in seen:
            continue
        if type(obj) is reference_class:
            out.append(obj)
            continue
        if issubclass(type(obj), SetOperationKind):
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
    refs, unions, traversals, node_sets = [], [], [], []
    seen = set()
    _walk(query, seen, refs, unions, traversals, node_sets)
    # A walk's endpoints live on the walk, and a graph algorithm's node sets on its relationship,
    # outside the query's own tree (a clone of the query shares them); both are matched with the
    # query's references by alias text: they are renamed with them.
    for traversal in traversals:
        for end in _walk_endpoints(traversal):
            _walk(end, seen, refs, unions)
    for node_set in node_sets:
        _walk(node_set, seen, refs, unions)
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


def _node_set_references(relationship):
    """The references a graph algorithm's relationship names as node sets (`from_=h`)."""
    kwargs = _own(relationship, "kwargs")
    if not isinstance(kwargs, dict):
        return []
    return [value for value in kwargs.values() if type(value) is node_classes().ConceptReference]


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
_IDENTITY_KINDS = frozenset({"Concept", "ForeignKey", "Property", "Relationship", "Type"})
# A model is keyed by its identity too.
_IDENTITY_BASES = (ModelKind,)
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

    for obj in reachable(query, _STOP_KINDS, _SKIP_ATTRS, seen, on_skipped, _STOP_BASES):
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
        if klass in stop_classes or issubclass(klass, _STOP_BASES):
            if klass not in identity_classes and not issubclass(klass, _IDENTITY_BASES):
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
#
# Nodes change in place (a navigation records its target on the reference it
# starts from, `where` extends a query's filters, users edit the sets they pass
# to `isin`), so a key remembered on a node could stand for a question no
# longer asked: a query run again keeps its last key only beside a snapshot of
# everything the pass read, and the key stands while the snapshot does
# (`_held_key`). What makes the pass cheap is that it writes little per
# object: text, numbers, truth values and None stand for themselves (marshal
# keeps their kinds apart), and each node's class and field names are one
# token, its shape, numbered once per process. What a shape says about its fields (which are read in
# place, which may hold a generated name) is worked out once per shape.

_GENERATED_QUERY_NAME = re.compile(r"query_\d+\Z")
# A set operation's alias: its operation's name and the model's running counter (`union_all_12`).
_GENERATED_SET_OPERATION_NAME = re.compile(r"(union|union_all|intersect|except)_\d+\Z")
_STRUCTURAL_TAG = "s\x00"


def structural_plan_cache_key(query):
    """The structural key of `query`, or None when it cannot vouch for it.

    The key is a digest of the tokens: the cache charges a key by its text,
    and a digest is short whatever the size of the query. A query kept by the
    library for itself (`keep_structural_key`) reuses its last key while what
    it reads outside itself is as it was; any other query reused reuses its
    last key while everything the key was walked from is as it was
    (`_held_key`).
    """
    kept = _KEPT_KEYS.get(id(query))
    if kept is None or kept[0]() is not query:
        return _held_key(query)
    try:
        outside = marshal.dumps(kept[1](), 2)
    except ValueError:
        return _computed_structural_key(query)
    last = kept[2]
    if last is not None and last[0] == outside:
        return last[1]
    key = _computed_structural_key(query)
    kept[2] = (outside, key)
    return key


# The last key of a query run again, by the query's id: (a weak reference to the query, the
# snapshot of what its key was walked from (None until its second key: most queries are built,
# run once and dropped), the key).
#
# The key is a function of the objects the walk reaches and of what they hold: every object it
# enters that can change in place is a node's fields, a list, a set, a mapping or a bytearray, and
# every other value it writes (text, numbers, dates, tuples, schema objects by identity) cannot
# change. The snapshot holds each entered object, its class and the very objects it held, in
# order; while each is of its class still and holds the same ones (by identity), the walk would
# reach the same objects in the same order and write the same tokens. Comparing by identity only
# reads each object's slots: it never calls a node's `==` (which builds a condition) and costs a
# fraction of the walk, whose time in a warm run is spent reading objects the run's other work has
# pushed out of the processor's caches. A key walked through a stand-in (what a skipped field
# holds outside the query) keeps no snapshot.
_HELD_KEYS = {}
_NODE_FIELDS, _QUERY_FIELDS, _MAPPING_ITEMS, _SEQUENCE_ITEMS = range(4)


def _held_key(query):
    ident = id(query)
    held = _HELD_KEYS.get(ident)
    if held is None or held[0]() is not query:
        key = _computed_structural_key(query)
        if key is not None:
            try:
                ref = weakref.ref(query, functools.partial(_forget_held, ident))
            except TypeError:
                return key
            _HELD_KEYS[ident] = (ref, None, key)
        return key
    snapshot = held[1]
    if snapshot is not None and _snapshot_holds(snapshot):
        return held[2]
    snapshot = []
    key = _computed_structural_key(query, snapshot)
    if key is None or (snapshot and snapshot[0] is _STAND_IN_MARK):
        snapshot = None
    # One assignment: a thread reading the entry meets a snapshot with its own key.
    _HELD_KEYS[ident] = (held[0], snapshot, key)
    return key


def _forget_held(ident, ref, held_keys=_HELD_KEYS):
    """Drop the held key of a query that is gone (and only its own: the id may be taken again).

    The callback holds this function and the table itself: at the interpreter's exit the module's
    names may already be cleared when the last queries go."""
    if held_keys.get(ident, (None,))[0] is ref:
        held_keys.pop(ident, None)


def _snapshot_holds(snapshot, own=object.__getattribute__, is_=operator.is_):
    """Whether every object of a key's snapshot is of its class still and holds the very objects it
    held, in order."""
    for kind, obj, klass, names, values in snapshot:
        if type(obj) is not klass:
            return False
        if kind == _SEQUENCE_ITEMS:
            if len(obj) != len(values) or not all(map(is_, obj, values)):
                return False
            continue
        if kind == _MAPPING_ITEMS:
            fields = obj
        else:
            try:
                fields = own(obj, "__dict__")
            except (AttributeError, TypeError):
                return False
            if type(fields) is not dict:
                return False
            if kind == _QUERY_FIELDS:
                fields = _without_result_flags(fields)
        if len(fields) != len(values) or not all(map(is_, fields, names)) or not all(
                map(is_, fields.values(), values)):
            return False
    return True


# A query the library builds and holds for itself alone (a graph algorithm's reading query, kept on
# its graph): nothing outside the library reaches its nodes, and the library's runs leave its key
# as it was, so its key changes only with what its nodes read outside the query (a graph
# algorithm's relationship, walked through its stand-in). By the query's id: [a weak reference to
# it, the function giving what it reads outside itself, (that as marshal writes it, the key) of its
# last key or None].
_KEPT_KEYS = {}


def keep_structural_key(query, outside):
    """Have the structural key of `query`, which only the library holds and never changes in place,
    computed again only when `outside()` (plain values: text, numbers, truth values, None, in
    tuples and lists) gives another value than at its last key."""
    ident = id(query)

    def forget(ref):
        if _KEPT_KEYS.get(ident, (None,))[0] is ref:
            _KEPT_KEYS.pop(ident, None)

    _KEPT_KEYS[ident] = [weakref.ref(query, forget), outside, None]


def _computed_structural_key(query, snapshot=None):
    try:
        # Format 2 writes every value in full (no back references), so equal tokens write equally.
        written = marshal.dumps(_structural_key(query, snapshot), 2)
    except (_Unvouched, ValueError):
        return None
    return _STRUCTURAL_TAG + hashlib.blake2b(written, digest_size=32).hexdigest()


def is_structural_key(key):
    """Whether `key` is a structural key (not a serialized text, nor a tagged key)."""
    return type(key) is str and key.startswith(_STRUCTURAL_TAG)


# How the key treats an object, by its class: a value that stands for itself in the tokens (its
# kind is kept apart by marshal), another value (written by its class and text), a list, tuple or
# set, a mapping, a node of the package, a schema object (by identity), anything else (no key).
_RAW, _VALUE, _SEQUENCE, _MAPPING, _NODE, _SCHEMA, _FOREIGN = range(7)
_RAW_CLASSES = (str, int, bool, float, complex, bytes, type(None))
_CATEGORIES = {klass: _RAW for klass in _RAW_CLASSES}


def _category(klass, cache=_CATEGORIES):
    """How the structural key treats an object of `klass` (decided once per class)."""
    category = cache.get(klass)
    if category is None:
        classes = node_classes()
        if issubclass(klass, _ATOMIC + _IMMUTABLE_VALUES):
            category = _VALUE
        elif issubclass(klass, (list, tuple, set, frozenset)):
            category = _SEQUENCE
        elif issubclass(klass, dict):
            category = _MAPPING
        elif klass in _classes_named(_IDENTITY_KINDS) or issubclass(klass, _IDENTITY_BASES):
            category = _SCHEMA
        elif (
            (getattr(klass, "__module__", None) or "").startswith("morvik_duckdb")
            and klass not in _classes_named(_STOP_KINDS)
            and not issubclass(klass, _STOP_BASES)
            and not issubclass(klass, tuple(_classes_named(_TRAVERSAL_KINDS)))
            and klass is not getattr(classes, "CallableDict", None)
        ):
            category = _NODE
        else:
            category = _FOREIGN
        cache[klass] = category
    return category


# Each class the key names, numbered on first sight; the table keeps the class alive, so a number
# never passes to another class.
_CLASS_NUMBERS = {}


# Taken to number a class or a shape not seen before: two threads numbering at once must never
# give two of them one number.
_NUMBERING = threading.Lock()


def _class_number(klass, numbers=_CLASS_NUMBERS):
    number = numbers.get(klass)
    if number is None:
        with _NUMBERING:
            number = numbers.get(klass)
            if number is None:
                number = numbers[klass] = len(numbers)
    return number


def _text_token(value, texts):
    """A value that does not stand for itself: its class and its text (a text's own, else its
    `repr`); a text joins `texts`."""
    if isinstance(value, str):
        text = str.__str__(value)
        texts.append(text)
        return ("v", _class_number(type(value)), text)
    return ("v", _class_number(type(value)), repr(value))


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


class _Token:
    """A token put in the walk's way in place of a field's value: the walk writes `token`."""

    __slots__ = ("token",)

    def __init__(self, token):
        self.token = token


_TOKEN = _FOREIGN + 1
_CATEGORIES[_Token] = _TOKEN
# Each generated name's token by its position among the query's generated names.
_GENERATED_TOKENS = {}
# Put before a skipped field's stand-in: a stand-in is walked, the field's own value never is.
_STAND_IN_MARK = _Token(("x",))


def _generated_token(number, tokens=_GENERATED_TOKENS):
    token = tokens.get(number)
    if token is None:
        token = tokens.setdefault(number, _Token(("g", number)))
    return token


# How a field of a shape is read: its value walked as it is once checked (a skipped field: a plain
# value, a schema object or a list or tuple of them, else its stand-in), a generated alias written
# by its position, a field that must hold None, the result flags of a query.
_FIELD_SKIPPED, _FIELD_ALIAS, _FIELD_UNVOUCHED, _FIELD_FLAGS = range(4)
_SKIPPED_OK = frozenset({_RAW, _VALUE, _SCHEMA})

# (class, field names) -> (the shape's token, the (position, how) pairs of the fields read in
# place, or None when every field is walked as it is); numbered on first sight. The table keeps
# each class and name alive, so a number stands for one shape for the life of the process.
_SHAPES = {}


def _shape(klass, names, shapes=_SHAPES):
    """The shape of a node of `klass` holding the fields `names` (a tuple)."""
    shape = shapes.get((klass, names))
    if shape is None:
        with _NUMBERING:
            shape = shapes.get((klass, names))
            if shape is None:
                shape = shapes[(klass, names)] = (("n", len(shapes)), _field_marks(klass, names))
    return shape


def _field_marks(klass, names):
    """The (position, how) pairs of the fields of a shape read in place, or None."""
    classes = node_classes()
    marks = []
    if issubclass(klass, QueryKind) and not _RESULT_FLAGS.keys().isdisjoint(names):
        marks.append((-1, _FIELD_FLAGS))
    aliased = klass is classes.ConceptReference or issubclass(klass, (QueryKind, SetOperationKind))
    for position, name in enumerate(names):
        if name in _UNVOUCHED_FIELDS:
            marks.append((position, _FIELD_UNVOUCHED))
        elif name in _SKIP_ATTRS:
            marks.append((position, _FIELD_SKIPPED))
        elif name == "alias" and aliased:
            marks.append((position, _FIELD_ALIAS))
    return tuple(marks) or None


def _generated_alias(klass, fields, alias):
    """Whether the alias `alias` of a node is a name the model generated for it."""
    classes = node_classes()
    if klass is classes.ConceptReference:
        return bool(fields.get("_auto_alias"))
    if issubclass(klass, QueryKind):
        return _GENERATED_QUERY_NAME.match(alias) is not None
    return _GENERATED_SET_OPERATION_NAME.match(alias) is not None


def _skipped_ok(value):
    """Whether a skipped field's value is walked as it is: a plain value, a schema object, or a
    list or tuple of them."""
    if _category(type(value)) in _SKIPPED_OK:
        return True
    if type(value) in (list, tuple):
        return all(_skipped_ok(item) for item in value)
    return False


def _structural_key(query, snapshot=None):
    """The tokens of the structural key of `query`, a tuple of plain values; `_Unvouched` if none.

    Depth-first pre-order on an explicit stack: a node's shape, then its fields' values in order.
    Given a list `snapshot`, each object entered that can change in place is added to it with what
    it holds (see `_held_key`); a stand-in walked leaves the list holding `_STAND_IN_MARK` alone.
    """
    record = snapshot.append if snapshot is not None else None
    # A query's result flags are left out of its snapshot whether it holds them yet or not: its
    # first run writes them.
    tokens = []
    append = tokens.append
    position = {}
    texts = []
    generated = {}
    stack = [query]
    pop, extend = stack.pop, stack.extend
    categories = _CATEGORIES
    shapes = _SHAPES
    own_dict = object.__getattribute__
    while stack:
        obj = pop()
        klass = type(obj)
        category = categories.get(klass)
        if category is None:
            category = _category(klass)
        if category == _RAW:
            append(obj)
            continue
        if category == _SCHEMA:
            append(("s", _class_number(klass), id(obj)))
            continue
        if category == _VALUE:
            append(_text_token(obj, texts))
            if record is not None and isinstance(obj, bytearray):
                record((_SEQUENCE_ITEMS, obj, klass, None, tuple(obj)))
            continue
        if category == _TOKEN:
            append(obj.token)
            continue
        if category == _FOREIGN:
            raise _Unvouched()
        ident = id(obj)
        first = position.get(ident)
        if first is not None:
            append(("a", first))
            continue
        position[ident] = len(position)
        if category == _NODE:
            try:
                fields = own_dict(obj, "__dict__")
            except (AttributeError, TypeError):
                raise _Unvouched() from None
            if type(fields) is not dict:
                raise _Unvouched()
            names = tuple(fields)
            shape = shapes.get((klass, names))
            if shape is None:
                shape = _shape(klass, names)
            marks = shape[1]
            if marks is None:
                append(shape[0])
                if record is not None:
                    record((_NODE_FIELDS, obj, klass, names, tuple(fields.values())))
                extend(reversed(fields.values()))
                continue
            kind = _QUERY_FIELDS if record is not None and issubclass(klass, QueryKind) else _NODE_FIELDS
            if marks[0][1] == _FIELD_FLAGS:
                fields = _without_result_flags(fields)
                names = tuple(fields)
                shape = _shape(klass, names)
                marks = shape[1] or ()
            append(shape[0])
            values = list(fields.values())
            if record is not None:
                record((kind, obj, klass, names, tuple(values)))
            for at, how in marks:
                if how == _FIELD_SKIPPED:
                    value = values[at]
                    if categories.get(type(value)) in _SKIPPED_OK or _skipped_ok(value):
                        continue
                    values[at] = (_STAND_IN_MARK, _stand_in(value))
                    if record is not None:
                        snapshot[:] = [_STAND_IN_MARK]
                        record = None
                elif how == _FIELD_ALIAS:
                    value = values[at]
                    if isinstance(value, str) and _generated_alias(klass, fields, value):
                        text = str.__str__(value)
                        number = generated.get(text)
                        if number is None:
                            number = generated[text] = len(generated)
                        values[at] = _generated_token(number)
                elif how == _FIELD_UNVOUCHED:
                    if values[at] is not None:
                        raise _Unvouched()
            values.reverse()
            extend(values)
            continue
        if category == _SEQUENCE:
            append(("q", _class_number(klass), len(obj)))
            items = list(obj)
            if record is not None and not isinstance(obj, (tuple, frozenset)):
                record((_SEQUENCE_ITEMS, obj, klass, None, tuple(items)))
            items.reverse()
            extend(items)
            continue
        # A mapping: its keys are values, each before its value.
        items = list(obj.items())
        for name, _value in items:
            if _category(type(name)) not in (_RAW, _VALUE):
                raise _Unvouched()
        append(("m", _class_number(klass), len(items)))
        if record is not None:
            record((_MAPPING_ITEMS, obj, klass, tuple(obj), tuple(obj.values())))
        items.reverse()
        for name, value in items:
            extend((value, name))
    if generated and not (generated.keys().isdisjoint(texts) and generated.keys().isdisjoint(tokens)):
        raise _Unvouched()
    return tuple(tokens)
