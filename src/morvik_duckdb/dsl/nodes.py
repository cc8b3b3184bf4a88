"""The node classes of query trees, their families, and the walks over them.

Every expression node class declares its child fields once, in its class
attribute `_children`: a field name is one child, a name starting with "*" is
a collection whose items are children (the values of a mapping). A field
holding a list or tuple stands for its items. `iter_children` reads those
declarations and `walk` visits a whole tree; `iter_operands` gives the
operands a value flows through (no sort keys, partitions or aggregate
filters) and `any_operand` searches along them; `reachable` follows every
field for the searches that must see acquired fields too; `text_of` builds
the text of a node. All of them run on explicit stacks (`drive`), so trees of
any depth never touch the interpreter's recursion limit.

This module is the bottom of `dsl` and imports of the package only
`later_classes`, the classes of `dsl` its later modules hand down. Every
node class registers itself here when its class statement runs
(`Node.__init_subclass__`), and the declaration classes that are no nodes
(properties, relationships, mappings, types) register with `register_kind`,
so the layers above find a class by its name (`kind`); the modules of `dsl`
read the later ones from `later_classes` instead. The package `dsl` imports
all its modules, so every kind is registered once any of them is loaded.
"""

import functools
import types

from .later_classes import later

__all__ = [
    "Node",
    "aggregate_kinds",
    "any_operand",
    "child_plan",
    "declares_field",
    "drive",
    "field_of",
    "iter_children",
    "iter_operands",
    "kind",
    "kind_name",
    "kind_of",
    "node_classes",
    "node_text",
    "reachable",
    "register_kind",
    "register_node_class_source",
    "text_of",
    "walk",
    "window_kinds",
]

class Node:
    """The base of the node classes: every node class declares its fields.

    A class names its fields in its class statement,
    `class Cast(BaseExpression, fields=("expr", "sql_type"))`; the child fields
    it lists in `_children` are fields too, and so are its bases'. `_fields`
    holds them all.

    A declared field is a field whether a node holds it or not. The classes
    that answer unknown attribute names by resolving model members (concepts,
    references to them, member reads) answer a declared field they do not
    hold with AttributeError, never with a member, so
    `getattr(node, field, default)` reads a field of any node without side
    effects, and `hasattr(node, field)` says whether the node holds it.
    """

    _fields = frozenset()

    def __init_subclass__(cls, fields=(), **kwargs):
        super().__init_subclass__(**kwargs)
        declared = set(fields)
        declared.update(name for name, _is_collection in child_plan(cls))
        for base in cls.__bases__:
            declared.update(getattr(base, "_fields", ()))
        cls._fields = frozenset(declared)
        register_kind(cls)


# The package's node and declaration classes by name, filled as they are defined.
_KINDS = {}
_PACKAGE = __name__.partition(".")[0] + "."


def register_kind(klass):
    """Make a class of this package findable by its name (`kind`); returns it.

    Node classes register themselves; a declaration class that is no node
    registers from its module. Classes of other packages (tests' stand-ins)
    are left out. A class defined again under its name (a reloaded module)
    takes the name over.
    """
    if not (getattr(klass, "__module__", None) or "").startswith(_PACKAGE):
        return klass
    if _KINDS.get(klass.__name__) is not klass:
        _KINDS[klass.__name__] = klass
        _clear_kind_caches()
    return klass


def kind(name):
    """The registered class named `name` (see `register_kind`)."""
    try:
        return _KINDS[name]
    except KeyError:
        raise LookupError("no node or declaration class named " + repr(name) + " is registered") from None


def declares_field(node, name):
    """Whether the class of `node` declares `name` as one of its fields."""
    return name in getattr(type(node), "_fields", ())


def field_of(node, name, default=None):
    """`node.<name>`, or `default`, for the walks that read one field name off objects of any kind.

    A class that answers unknown attribute names (it defines `__getattr__`:
    concepts, references, member reads, data inputs) is asked only for the
    fields it declares; any other object is read plainly.
    """
    klass = type(node)
    if name in getattr(klass, "_fields", ()) or not hasattr(klass, "__getattr__"):
        return getattr(node, name, default)
    return default


def drive(walk):
    """Run a generator-based walk to its end on an explicit stack.

    A walk step is a generator that yields another walk step (a generator) to
    have it run, and receives that step's return value back; its own return
    value goes to whoever yielded it. Depth is bounded by memory, not by the
    interpreter's recursion limit.
    """
    stack = [walk]
    value = None
    while stack:
        try:
            child = stack[-1].send(value)
        except StopIteration as stop:
            stack.pop()
            value = stop.value
            continue
        stack.append(child)
        value = None
    return value


def text_of(value, as_repr=False):
    """A walk step (see `drive`) giving `format(value, "")`, or `repr(value)`.

    Nodes that declare `_text_parts` (a walk step giving their text) are
    written by it, and lists and tuples item by item, so the text of a tree
    of any depth is built without recursion.
    """
    parts = getattr(type(value), "_text_parts", None)
    if parts is not None:
        return (yield parts(value))
    if type(value) is list or type(value) is tuple:
        items = []
        for item in value:
            items.append((yield text_of(item, True)))
        if type(value) is list:
            return "[" + ", ".join(items) + "]"
        return "(" + ", ".join(items) + ("," if len(items) == 1 else "") + ")"
    return repr(value) if as_repr else format(value, "")


def node_text(node):
    """The text of an expression node (its `__repr__`), built on an explicit stack."""
    return drive(text_of(node))


# Where the classes of the layers above that the walkers tell apart (the model,
# queries, data wrappers, window kinds) come from: the model registers a source
# when it is imported, and the first walk asks it.
_CLASS_SOURCES = []


def register_node_class_source(source):
    """Let the walkers tell apart the classes `source()` gives: (classes, window and ranking kinds).

    Expression kinds of the layers above (subclasses of `BaseExpression`) are
    found without being listed, once their modules are imported (a source
    imports them).
    """
    if source not in _CLASS_SOURCES:
        _CLASS_SOURCES.append(source)
    _clear_kind_caches()


def _clear_kind_caches():
    node_classes.cache_clear()
    _registered_names.cache_clear()
    _kind_name_of_class.cache_clear()
    _kind_of_class.cache_clear()
    _classes_named.cache_clear()


@functools.cache
def node_classes():
    """The node, declaration and model classes the walkers tell apart, by identity.

    The expression node kinds are found, not listed: every subclass of
    `BaseExpression` the package defines, read from the registry this
    layer's classes fill as they are defined; the layers above register
    theirs (`register_node_class_source`).
    """
    # The nodes that are no expressions, and the declaration classes; then those of the layers above.
    classes = [
        kind(name)
        for name in (
            "CallableDict", "EntityCreation", "ForeignKey", "JoinTable", "Property", "Relationship",
            "RpqQuery", "Type",
        )
    ]
    windows = ()
    for source in _CLASS_SOURCES:
        upper, upper_windows = source()
        classes.extend(k for k in (*upper, *upper_windows) if k not in classes)
        windows += tuple(upper_windows)
    classes.extend(k for k in _package_subclasses(later.BaseExpression) if k not in classes)
    # Each class under its own name (the case chain's without its leading underscore),
    # then the families, each listed here only.
    named = {}
    for klass in classes:
        name = klass.__name__.lstrip("_")
        if name in named:
            raise TypeError("two node classes are named " + repr(name))
        named[name] = klass
    return types.SimpleNamespace(
        **named,
        window_kinds=windows,
        aggregate_kinds=(later.AggregateExpression,) + windows,
    )


def _package_subclasses(base):
    """`base` and every class below it that a module of this package defines."""
    found = []
    stack = [base]
    while stack:
        klass = stack.pop()
        if klass in found or not klass.__module__.startswith(_PACKAGE):
            continue
        found.append(klass)
        stack.extend(klass.__subclasses__())
    return found


def window_kinds():
    """The window and ranking node classes."""
    return node_classes().window_kinds


def aggregate_kinds():
    """The aggregate class, then the window and ranking classes."""
    return node_classes().aggregate_kinds


@functools.cache
def child_plan(klass):
    """(field, is_collection) pairs of a class's declared children, in order."""
    plan = []
    for field in getattr(klass, "_children", ()):
        if field.startswith("*"):
            plan.append((field[1:], True))
        else:
            plan.append((field, False))
    return tuple(plan)


def _own_fields(node):
    try:
        fields = object.__getattribute__(node, "__dict__")
    except (AttributeError, TypeError):
        return None
    return fields if isinstance(fields, dict) else None


def iter_children(node):
    """The children of `node`, in declared order (none for undeclared kinds and values).

    Fields are read from the node's own dictionary, never looked up: a member
    lookup on a reference may resolve a traversal and change the tree.
    Missing fields and None children are skipped. A field holding a list or a
    tuple stands for its items, and an item that is a list for its own items
    (a function's argument may be a list of nodes); a tuple item is one value.
    """
    plan = child_plan(type(node))
    if not plan:
        return
    fields = _own_fields(node)
    if fields is None:
        return
    for field, is_collection in plan:
        value = fields.get(field)
        if value is None:
            continue
        if is_collection and isinstance(value, dict):
            value = list(value.values())
        if isinstance(value, (list, tuple)):
            for item in value:
                if isinstance(item, list):
                    for inner in item:
                        if inner is not None:
                            yield inner
                elif item is not None:
                    yield item
        else:
            yield value


def walk(root, enter=None):
    """Every node and value of the tree under `root`, pre-order, each object once.

    A list (the root may be one) stands for its items.

    `enter(node)` returning False keeps the walk out of that node's children
    (the node itself is still yielded). The walk runs on an explicit stack.
    """
    seen = set()
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        if isinstance(node, list):
            stack.extend(reversed(node))
            continue
        key = id(node)
        if key in seen:
            continue
        seen.add(key)
        yield node
        if enter is not None and not enter(node):
            continue
        children = list(iter_children(node))
        if children:
            stack.extend(reversed(children))


# The links a value flows through, whatever the node's kind: the operands of
# operators, negations, aliases and presence tests, the argument of an
# aggregate or a window, the arguments of a call, the items of a distinct
# projection. Sort keys, partitions and an aggregate's filters and groupings
# are children but no operands.
_OPERAND_FIELDS = ("expr", "exprs", "arg", "args", "left", "right")
_SPREAD_OPERANDS = ("exprs", "args")


def iter_operands(node):
    """The operands of `node` (see `_OPERAND_FIELDS`), None operands included.

    A list entry of `args` stands for its items. References, concepts and
    declarations have no operands.
    """
    fields = _own_fields(node)
    if fields is None:
        return
    for field in _OPERAND_FIELDS:
        if field not in fields:
            continue
        value = fields[field]
        if field in _SPREAD_OPERANDS:
            for entry in value or ():
                if field == "args" and isinstance(entry, list):
                    yield from entry
                else:
                    yield entry
        else:
            yield value


def any_operand(root, predicate, below=iter_operands):
    """Whether `predicate` holds for `root` or any node below it.

    `below(node)` gives what lies below a node: its operands unless the
    caller says otherwise. Runs on an explicit stack and enters each object
    once, so a subtree shared by many parents is searched once.
    """
    seen = set()
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None or id(node) in seen:
            continue
        seen.add(id(node))
        if predicate(node):
            return True
        stack.extend(below(node))
    return False


_ATOMIC = (str, bytes, bytearray, int, float, complex, bool)


@functools.cache
def _classes_named(names):
    c = node_classes()
    return frozenset(getattr(c, name) for name in names)


def reachable(root, stop_kinds, skip_fields, seen=None, on_skipped=None, stop_bases=()):
    """Every object reachable from `root` through the fields of the library's own objects.

    The reflective counterpart of `walk`, for the searches that must see every
    field a node has acquired (the plan-cache key, the find-in-query helpers),
    not only its declared children. Yields each popped object, values and
    objects already seen included, depth-first pre-order on an explicit stack;
    enters lists, tuples, sets and mapping values, and the own fields of
    objects of this package, once each. It never enters an object whose own
    class is one of `stop_kinds` (names of the classes of `node_classes`) or
    a subclass of one of `stop_bases` (the kinds of the layers above, from
    `upper_kinds`), nor follows a field named in `skip_fields`;
    `on_skipped(value)` sees the value of each skipped field. Fields are read
    from the instance dictionary: looking a missing attribute up on a
    reference would resolve a traversal and change the tree.
    """
    stop_classes = _classes_named(stop_kinds)
    if seen is None:
        seen = set()
    stack = [root]
    while stack:
        obj = stack.pop()
        if obj is None:
            continue
        yield obj
        if isinstance(obj, _ATOMIC) or id(obj) in seen:
            continue
        seen.add(id(obj))
        if isinstance(obj, (list, tuple, set, frozenset)):
            stack.extend(reversed(list(obj)))
            continue
        if isinstance(obj, dict):
            stack.extend(reversed(list(obj.values())))
            continue
        klass = type(obj)
        if not (getattr(klass, "__module__", None) or "").startswith("morvik_duckdb"):
            continue
        if klass in stop_classes or (stop_bases and issubclass(klass, stop_bases)):
            continue
        fields = _own_fields(obj)
        if fields is None:
            continue
        children = []
        for attr, value in list(fields.items()):
            if attr in skip_fields:
                if on_skipped is not None:
                    on_skipped(value)
                continue
            children.append(value)
        stack.extend(reversed(children))


@functools.cache
def _registered_names():
    c = node_classes()
    return {
        value: value.__name__
        for value in vars(c).values()
        if isinstance(value, type)
    }


@functools.cache
def _kind_name_of_class(klass):
    registered = _registered_names()
    for base in klass.__mro__:
        if base in registered:
            return registered[base]
    return None


@functools.cache
def _kind_of_class(klass):
    registered = _registered_names()
    for base in klass.__mro__:
        if base in registered:
            return base
    return None


def kind_of(node):
    """The node's kind, a class: its own class when registered in `node_classes`, else the
    nearest registered base class; None for values of other classes.

    Compare it by identity with a class of `node_classes()`: a subclass the package
    defines is a kind of its own (an `ExistsExpression` is no `Expression` here).
    """
    return _kind_of_class(type(node))


def kind_name(node):
    """The name of the node's kind: its own class when registered in `node_classes`, else
    the nearest registered base class; a not-yet-built kind by its class name; else None.

    Kinds are found by class identity, so a look-alike class of the same name is no kind.
    """
    return _kind_name_of_class(type(node))
