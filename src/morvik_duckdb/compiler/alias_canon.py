"""The canonical plan-cache key of a query.

Generated aliases carry the model's running counter, so two builds of one
query serialize differently. For the length of one serialization every
generated reference alias is replaced by a position-derived name and every
union alias by a digest of the union's own text; every alias is put back on
every exit. The query serializer is passed in by the caller, which keeps
this module out of the compiler's import cycle.
"""

import hashlib

from ..dsl.concept_helpers import CallableString
from ..dsl.nodes import node_classes, reachable, unbuilt_kind_name

__all__ = ["canonical_plan_cache_key", "canonical_signature"]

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
_TRAVERSAL_KINDS = ("PathTraversal", "RpqPathResult")
_ATOMIC = (str, bytes, bytearray, int, float, complex, bool)


def _walk(obj, seen, out, unions, traversals=None):
    """Collect references, unions and traversals reachable from `obj`, each once.

    Depth-first pre-order over every field (`dsl.nodes.reachable`): the key
    must see every reference the serialized text names, acquired fields
    included.
    """
    reference_class = node_classes().ConceptReference

    def on_skipped(value):
        if traversals is not None and unbuilt_kind_name(value) in _TRAVERSAL_KINDS:
            if id(value) not in seen:
                seen.add(id(value))
                traversals.append(value)

    for obj in reachable(obj, _STOP_KINDS, _SKIP_ATTRS, seen, on_skipped):
        if isinstance(obj, _ATOMIC) or id(obj) in seen:
            continue
        if type(obj) is reference_class:
            out.append(obj)
            continue
        kind = unbuilt_kind_name(obj)
        if kind is None or not type(obj).__module__.startswith("morvik_duckdb"):
            continue
        if kind == "UnionQuery":
            unions.append(obj)
        elif traversals is not None and kind in _TRAVERSAL_KINDS:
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


def canonical_signature(query, serialize_query):
    """A rebuild-stable structural identity of a query (the canonical key itself)."""
    return canonical_plan_cache_key(query, serialize_query)
