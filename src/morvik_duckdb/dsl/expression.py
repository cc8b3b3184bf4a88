import sys

from . import rpq
from .dsl_validation import (
    _call_arity,
    _raise_if_call_arity_is_wrong,
    raise_if_extra_index_roles_called,
    raise_if_index_role_in_target_position,
    raise_if_weighted_binary_call_omits_value,
    reject_non_numeric_arithmetic,
)
from .later_classes import later
from .nodes import Node, node_text, text_of
from .rpq import bounded_repeat_pattern  # noqa: F401  (read from here as well)
from ..sql.model_session import session_of
from ..sql.refusals import ArgumentTypeError, NotSupportedError, QueryShapeError


def _joined(values):
    """A walk step: the texts of `values` joined by ", "."""
    texts = []
    for value in values:
        texts.append((yield text_of(value)))
    return ", ".join(texts)


def _get_model(ref):
    concept = _concept_of_plain_reference(ref)
    if concept is not None:
        return _concept_model(concept)
    model = getattr(ref, "_model", None)
    if model is None or (not isinstance(model, BaseExpression) and not model):
        model = getattr(ref, "model", None)
    if model is None and hasattr(ref, "concept"):
        return _concept_model(getattr(ref, "concept", None))
    return model


def _traversed_targets_of(ref):
    """The targets `ref` recorded for its navigations, or None. A plain concept reference's are
    read from its own fields: one that holds none would build a refusal to say so."""
    if type(ref) is later.ConceptReference:
        return ref.__dict__.get("_traversed_targets")
    return getattr(ref, "_traversed_targets", None)


def _concept_model(concept):
    if type(concept) is later.Concept:
        # No class attribute answers either name: a concept holding its `model` and no `_model`
        # answers its `model` (asking for `_model` would build a refusal, with its message).
        fields = concept.__dict__
        if "_model" not in fields and "model" in fields:
            return fields["model"]
    inner = getattr(concept, "_model", None)
    if inner is None or (not isinstance(inner, BaseExpression) and not inner):
        inner = getattr(concept, "model", None)
    return inner


def _concept_of_plain_reference(ref):
    """The concept of a concept reference that holds no `_model` or `model` of its own, else None.

    Such a reference answers neither name (one starts with "_", the other is a reserved member
    name), so its model is its concept's: asking it first would build two refusals, with their
    messages, for every navigation step of a query being built.
    """
    if type(ref) is not later.ConceptReference:
        return None
    fields = ref.__dict__
    if "_model" in fields or "model" in fields:
        return None
    return fields.get("concept")


def _build_concept_ref(concept):
    """A fresh auto-aliased reference to `concept`.

    Same result as `concept.ref()` without an alias, but built without looking
    `ref` up on the concept: a concept that declares a member named `ref`
    answers that name with the member (declared members win over methods), so
    calling `concept.ref()` would call the member's reference instead. The
    alias is the concept name, "_" and the model's next alias number; the
    counter is the model's single one, shared with every producer of aliases.
    """
    number = session_of(concept.model).compiling.next_ref_number()
    ref = later.ConceptReference(concept, concept._concept_name + "_" + str(number))
    ref._auto_alias = True
    return ref

# Top-level names of the standard library's modules: frames the stack walk of a member read looks
# past.
_STANDARD_LIBRARY_MODULES = frozenset(sys.stdlib_module_names)


def caller_is_internal_ast_code():
    """Whether the code that invoked the calling comparison is package code.

    Frame 0 is this function, frame 1 the comparison method that called it,
    frame 2 the code that wrote the comparison. Package code (the package
    module itself and its submodules) walks, clones and deduplicates trees and
    wants a plain answer; user code wants a query condition. Any failure to
    read the stack answers False.
    """
    try:
        frame = sys._getframe(2)
        module_name = frame.f_globals.get("__name__", "") or ""
        if not isinstance(module_name, str):
            return False
        return module_name == "morvik_duckdb" or module_name.startswith("morvik_duckdb.")
    except Exception:
        return False


def declares_direct_supertype(child, parent):
    """Whether `child` lists `parent` among its declared parents, by identity.

    A membership test (`parent in child.extends`) would compare concepts with
    `==`, which builds an Expression whose truth test raises as soon as another
    concept precedes the parent in the list. Only direct parents count.
    """
    parents = getattr(child, "extends", None)
    if parents is None:
        return False
    for entry in parents:
        if entry is parent:
            return True
    return False


def _declaration_classes():
    """The property and relationship declaration classes."""
    return (later.Property, later.Relationship)


def binary_operator_method(op, reflected=False):
    """An operator overload that builds `Expression(self, op, other)`.

    Reflected, it builds `Expression(other, op, self)` (for `__radd__` and kin).
    Arithmetic refuses an operand declared as text or a truth value.
    """
    if reflected:

        def method(self, other):
            return _arithmetic_checked(other, op, self)

    else:

        def method(self, other):
            return _arithmetic_checked(self, op, other)

    return method


def _arithmetic_checked(left, op, right):
    if op in ("+", "-", "*", "/"):
        reject_non_numeric_arithmetic(left, op, right)
    return Expression(left, op, right)


class BaseExpression(Node, fields=("relationship_path",)):
    """Base class for all query expression nodes in the Morvik AST.
    Provides standard logical, comparison, and arithmetic operator overloads."""

    __gt__ = binary_operator_method(">")
    __lt__ = binary_operator_method("<")
    __ge__ = binary_operator_method(">=")
    __le__ = binary_operator_method("<=")

    def __eq__(self, other):
        if other is self:
            return True
        declaration_classes = _declaration_classes()
        if (
            declaration_classes
            and isinstance(other, declaration_classes)
            and caller_is_internal_ast_code()
        ):
            return False
        return Expression(self, "=", other)

    def __ne__(self, other):
        if other is self:
            return False
        declaration_classes = _declaration_classes()
        if (
            declaration_classes
            and isinstance(other, declaration_classes)
            and caller_is_internal_ast_code()
        ):
            return True
        return Expression(self, "!=", other)

    def __hash__(self):
        return id(self)

    def __bool__(self):
        raise ArgumentTypeError(
            "Morvik expressions don't support Python's `and`/`or`/`not` (Python calls "
            "__bool__ on the operand(s), which can't be overloaded) -- use `&` for and, "
            "`|` for or, and not_(...)/`~` for not: (a & b) not (a and b), (a | b) not "
            "(a or b), not_(a)/~a not (not a). A membership test `x in [...]` asks the same of each "
            "comparison -- use x.isin([...]) (or x.not_in([...]))."
        )

    def __iter__(self):
        raise ArgumentTypeError(
            "Morvik expressions can't be iterated (" + type(self).__name__ + "), so Python's built-in "
            "sum(), min(), max(), any(), all(), list() and `for` can't take one -- use the aggregates "
            "(from morvik_duckdb.std import aggregates as agg): agg.sum(x), agg.min(x), agg.max(x), "
            "agg.count(x)."
        )

    def isin(self, collection):
        """Compiles to a native SQL `IN (...)` clause against a Python list/set/tuple of literals."""
        if not isinstance(collection, (list, tuple, set, frozenset)):
            raise ArgumentTypeError(
                "isin() requires a list/tuple/set/frozenset, got " + type(collection).__name__
            )
        return Expression(self, "in", collection)

    def not_in(self, collection):
        """Compiles to a native SQL `NOT IN (...)` clause against a Python list/set/tuple of literals."""
        if not isinstance(collection, (list, tuple, set, frozenset)):
            raise ArgumentTypeError(
                "not_in() requires a list/tuple/set/frozenset, got " + type(collection).__name__
            )
        if None in collection:
            raise QueryShapeError(
                "not_in() received a list containing None -- SQL's NOT IN with a NULL in the "
                "list matches no rows at all (NULL comparisons are UNKNOWN, not False), which "
                "is almost never what 'exclude these values' means. Drop None from the list "
                "first, e.g. not_in([v for v in values if v is not None])."
            )
        return Expression(self, "not in", collection)

    __add__ = binary_operator_method("+")
    __sub__ = binary_operator_method("-")
    __mul__ = binary_operator_method("*")
    __truediv__ = binary_operator_method("/")
    __radd__ = binary_operator_method("+", reflected=True)
    __rsub__ = binary_operator_method("-", reflected=True)
    __rmul__ = binary_operator_method("*", reflected=True)
    __rtruediv__ = binary_operator_method("/", reflected=True)
    __and__ = binary_operator_method("&")
    __or__ = binary_operator_method("|")

    def _is_boolean_valued(self):
        """Whether this node is already a truth value by construction.

        Conditions are: comparisons, membership tests and &/| combinations;
        negations, presence checks and the two call nodes; bare concepts and
        concept references (a filter on them is an EXISTS test); and property
        references whose member is Boolean-typed. Arithmetic, aggregates,
        function calls, aliases, distinct projections and literals are not.
        """
        if isinstance(self, Expression):
            return self.op in (">", "<", ">=", "<=", "=", "==", "!=", "in", "not in", "&", "|")
        if isinstance(
            self, (NegatedExpression, PresenceExpression, RelationshipCall, PropertyReferenceCall)
        ):
            return True
        if isinstance(self, (later.Concept, later.ConceptReference)):
            return True
        if isinstance(self, PropertyReference):
            prop = object.__getattribute__(self, "__dict__").get("prop_obj")
            if prop is None or not prop:
                return False
            tt = getattr(prop, "target_type", None)
            if tt is None:
                return False
            type_name = getattr(tt, "name", None)
            if isinstance(type_name, str) and type_name == "Boolean":
                return True
            return isinstance(tt, str) and tt.lower() == "boolean"
        return False

    def __invert__(self):
        """`~expr` is an alias of not_(expr), allowed only on boolean-valued operands.

        Python binds `~` tighter than a comparison, so `~x > 25` means
        `(~x) > 25`; refusing `~` on anything that is not already a condition
        turns that silent precedence trap into an immediate error.
        """
        if not self._is_boolean_valued():
            raise ArgumentTypeError(
                "~ binds tighter than comparison in Python: `~x > 25` parses as `(~x) > 25`, "
                "not `~(x > 25)` -- always parenthesize: `~(x > 25)`. ~ may only negate an "
                "already-boolean expression (a comparison, &/|-combination, or Boolean "
                "property/relationship) -- not_(...) has no precedence trap and is the safer "
                "default."
            )
        return NegatedExpression(self)

    def alias(self, alias_name):
        """Aliases the expression for projection."""
        check_alias_name(alias_name)
        return AliasedExpression(self, alias_name)

    def as_bool(self):
        """Checks for presence (resolves to IS NOT NULL)."""
        return PresenceExpression(self)


later.BaseExpression = BaseExpression


def check_alias_name(alias_name):
    """Refuse an output column name that results could not show as given.

    An empty name would come back as "val", a name starting with "__" is
    taken for an internal column and dropped from the results, and a NUL is
    cut off by the result frame along with the rest of the name.
    """
    if alias_name is None or alias_name == "":
        problem = "is empty"
    elif not isinstance(alias_name, str):
        return
    elif alias_name.startswith("__"):
        problem = (
            "starts with '__', which marks the library's internal columns (dropped from results)"
        )
    elif "\0" in alias_name:
        problem = "contains NUL; result frames would cut the name there"
    else:
        return
    raise QueryShapeError(
        "alias(" + repr(alias_name) + "): the output column name " + problem
        + " -- choose another name."
    )


class AliasedExpression(BaseExpression, fields=("alias_name",)):
    """Represents an aliased expression node: expr AS alias_name."""

    _children = ("expr",)

    @classmethod
    def _clone_shell(cls, source):
        return cls(None, source.alias_name)

    def __init__(self, expr, alias_name):
        self.expr = expr
        self.alias_name = alias_name

    def _text_parts(self):
        return (yield text_of(self.expr)) + " AS " + format(self.alias_name, "")

    __repr__ = node_text


later.AliasedExpression = AliasedExpression


class PresenceExpression(BaseExpression):
    """Represents a presence check: expr IS NOT NULL."""

    _children = ("expr",)

    @classmethod
    def _clone_shell(cls, source):
        return cls(None)

    def __init__(self, expr):
        self.expr = expr

    def _text_parts(self):
        return "(" + (yield text_of(self.expr)) + " IS NOT NULL)"

    __repr__ = node_text


class DistinctExpression(BaseExpression):
    """Represents distinct elements projection: DISTINCT exprs."""

    _children = ("*exprs",)

    @classmethod
    def _clone_shell(cls, source):
        return cls([])

    def __init__(self, exprs):
        self.exprs = exprs

    def to_sql(self):
        import re

        exprs = self.exprs
        if len(exprs) != 1 or not hasattr(exprs[0], "to_sql"):
            raise NotSupportedError(
                "to_sql is only supported on DistinctExpression wrapping a Query object"
            )
        sql = exprs[0].to_sql()
        if sql.strip().upper().startswith("SELECT "):
            return re.sub(r"^\s*SELECT\b", "SELECT DISTINCT", sql, count=1, flags=re.IGNORECASE)
        return sql

    def _text_parts(self):
        return "DISTINCT " + (yield _joined(self.exprs))

    __repr__ = node_text


later.DistinctExpression = DistinctExpression


def _contains_isin_with_none(expr):
    """Search the node's own &/| tree for an "in" comparison whose value list holds None."""
    stack = [expr]
    while stack:
        node = stack.pop()
        op = getattr(node, "op", None) if node is not None else None
        if not isinstance(op, str):
            continue
        if op == "in":
            right = node.right
            if isinstance(right, (list, tuple, set, frozenset)) and None in right:
                return True
        elif op in ("&", "|"):
            stack.append(node.right)
            stack.append(node.left)
    return False


class NegatedExpression(BaseExpression, fields=("strict_sql",)):
    """Represents negation of an expression: NOT (expr)."""

    _children = ("expr",)

    @classmethod
    def _clone_shell(cls, source):
        return cls(None, strict_sql=getattr(source, "strict_sql", False))

    def __init__(self, expr, strict_sql=False):
        self.strict_sql = strict_sql
        if _contains_isin_with_none(expr):
            raise QueryShapeError(
                "this negates an isin([...]) call whose list contains None -- SQL's NOT IN "
                "with a NULL in the list matches no rows at all (NULL comparisons are UNKNOWN, "
                "not False), which is almost never what 'exclude these values' means. Drop "
                "None from the list first, e.g. isin([v for v in values if v is not None])."
            )
        self.expr = expr

    def _text_parts(self):
        return "NOT (" + (yield text_of(self.expr)) + ")"

    __repr__ = node_text


class FunctionCallExpression(BaseExpression, fields=("func_name",)):
    """Represents a standard library or custom function call expression."""

    _children = ("*args",)

    @classmethod
    def _clone_shell(cls, source):
        return cls(source.func_name, [])

    def __init__(self, func_name, args):
        self.func_name = func_name
        self.args = args

    def _text_parts(self):
        return format(self.func_name, "") + "(" + (yield _joined(self.args)) + ")"

    __repr__ = node_text


class PropertyReferenceCall(BaseExpression):
    """Represents an active traversal assertion in a query: e.g., Order.customer(Customer)."""

    _children = ("prop_ref", "target")

    @classmethod
    def _clone_shell(cls, source):
        return cls(None, None)

    def __init__(self, prop_ref, target):
        self.prop_ref = prop_ref
        self.target = target

    def _text_parts(self):
        prop_ref = yield text_of(self.prop_ref)
        return prop_ref + "(" + (yield text_of(self.target)) + ")"

    __repr__ = node_text


later.PropertyReferenceCall = PropertyReferenceCall


def _resolve_navigated_endpoints(rel, args):
    """Turn a relationship endpoint written as a navigation into a real reference.

    `vpt(bh, s.base)` names its second endpoint by a member read through the
    reference `s`; the serializer names endpoints by alias, so such an endpoint
    becomes the reference `s.base.ref("__nav_s_base")`. The alias is derived
    from the navigation, so every serialization of the same rule agrees and two
    mentions of one navigation share one variable. Only the first two positions
    are endpoints; a weighted relation's value stays as written. An endpoint
    navigated from a bare concept (no alias of its own) is left as written.
    """
    if not getattr(rel, "is_concept_to_concept", True):
        return args
    resolved = list(args)
    try:
        for position in range(min(2, len(resolved))):
            element = resolved[position]
            if not isinstance(element, PropertyReference):
                continue
            fields = object.__getattribute__(element, "__dict__")
            prop = fields.get("prop_obj")
            if prop is None or not getattr(prop, "is_concept_to_concept", False):
                continue
            if not getattr(prop, "target_concept_name", None):
                continue
            source_alias = getattr(fields.get("concept_ref"), "alias", None)
            if not isinstance(source_alias, str):
                continue
            resolved[position] = PropertyReference.ref(
                element, "__nav_" + str(source_alias) + "_" + str(fields.get("_name"))
            )
    except Exception:
        return args
    return resolved


class RelationshipCall(BaseExpression, fields=("rel", "is_optional")):
    """Represents a relationship check: e.g., high_value(Customer)."""

    _children = ("*args",)

    @classmethod
    def _clone_shell(cls, source):
        node = cls(source.rel, [])
        node.is_optional = getattr(source, "is_optional", False)
        return node

    def __init__(self, rel, args):
        self.rel = rel
        self.args = _resolve_navigated_endpoints(rel, args)
        self.is_optional = False

    def optional(self):
        """Marks this relationship call as a LEFT JOIN rather than a required INNER JOIN.

        For a relationship mapped to a many-to-many bridge table this is the
        only way to make the bridge table's own join optional: a concept
        reference's own `optional` only affects the further hop from the bridge
        table to that concept's table.
        """
        self.is_optional = True
        return self

    def _text_parts(self):
        return format(self.rel.name, "") + "(" + (yield _joined(self.args)) + ")"

    __repr__ = node_text


def _names_this_propertys_own_concept(prop_ref, arg):
    """True when `arg` is a concept or concept reference denoting the concept
    through which `prop_ref` was reached, or a subtype of it (matched by name)."""
    Concept, ConceptReference = later.Concept, later.ConceptReference
    if not isinstance(arg, (Concept, ConceptReference)):
        return False
    arg_concept = arg.concept if isinstance(arg, ConceptReference) else arg
    owner = object.__getattribute__(prop_ref, "__dict__").get("concept_ref")
    if owner is None:
        return False
    owner_concept = owner.concept if isinstance(owner, ConceptReference) else owner
    sentinel = object()
    owner_name = owner_concept.__dict__.get("_concept_name", sentinel)
    arg_name = arg_concept.__dict__.get("_concept_name")
    if arg_name is not None and arg_name is not sentinel and arg_name == owner_name:
        return True
    queue = list(getattr(arg_concept, "extends", None) or [])
    expanded = set()
    while queue:
        entry = queue.pop(0)
        entry_name = getattr(entry, "__dict__", {}).get("_concept_name")
        if entry_name is not None and entry_name == owner_name:
            return True
        if id(entry) not in expanded:
            expanded.add(id(entry))
            queue.extend(getattr(entry, "extends", None) or [])
    return False


class PropertyReference(BaseExpression, fields=("prop_obj", "_name", "active_target", "semiring")):
    """A reference to a concept property in a query or definition expression."""

    _children = ("concept_ref",)

    def __init__(self, concept_ref, name, prop_obj):
        # Written into the instance dictionary: no class attribute stands behind these names, and
        # none of them is `semiring`, which alone `__setattr__` passes on.
        fields = object.__getattribute__(self, "__dict__")
        fields["concept_ref"] = concept_ref
        fields["name"] = name
        fields["_name"] = name
        fields["prop_obj"] = prop_obj

    def __setattr__(self, name, value):
        if name == "semiring":
            prop = object.__getattribute__(self, "__dict__").get("prop_obj")
            if prop is not None and prop:
                prop.semiring = value
        object.__setattr__(self, name, value)

    _POTENTIALLY_SHADOWED_METHODS = frozenset(
        {"alias", "as_bool", "isin", "label", "not_in", "opt", "plus", "ref", "repeat", "star"}
    )

    def _traversal_target_declares_property(self, name):
        fields = object.__getattribute__(self, "__dict__")
        target_name = getattr(fields.get("prop_obj"), "target_concept_name", None)
        if not target_name:
            return False
        model = _get_model(fields.get("concept_ref"))
        if model is None:
            return False
        target = session_of(model).schema.concepts.get(target_name)
        if target is None:
            return False
        if name in target.properties:
            return True
        for parent in getattr(target, "extends", None) or []:
            if name in parent.properties:
                return True
        return False

    def __getattribute__(self, name):
        if name != "name" and name not in PropertyReference._POTENTIALLY_SHADOWED_METHODS:
            return object.__getattribute__(self, name)
        prop = object.__getattribute__(self, "__dict__").get("prop_obj")
        if prop is None or not prop or not getattr(prop, "is_concept_to_concept", False):
            return object.__getattribute__(self, name)
        if name != "name" and not PropertyReference._traversal_target_declares_property(
            self, name
        ):
            return object.__getattribute__(self, name)

        # The package's own code reads the field: a member read is the user's syntax. (Code that
        # names a member on purpose goes through the concept or its reference, not through here.)
        frame = sys._getframe(1)
        caller = frame.f_globals.get("__name__", "") or ""
        if isinstance(caller, str) and caller.startswith("morvik_duckdb."):
            return object.__getattribute__(self, name)
        # Library code can also reach here through the standard library (copy, operator,
        # functools): look past those frames, and past the package's other layers, for the
        # compiler. The first frame of user code ends the search, so a read in the user's own
        # code costs a frame or two however deep its stack is.
        while frame is not None:
            module_name = frame.f_globals.get("__name__", "") or ""
            if not isinstance(module_name, str):
                break
            if module_name == "morvik_duckdb" or module_name.startswith("morvik_duckdb."):
                if (
                    module_name.startswith("morvik_duckdb.compiler")
                    or "ast_serializer" in module_name
                    or module_name in ("morvik_duckdb.query", "morvik_duckdb.query.query")
                    or "path_rewrite" in module_name
                    or "graph_rewrite" in module_name
                ):
                    return object.__getattribute__(self, name)
            elif module_name.partition(".")[0] not in _STANDARD_LIBRARY_MODULES:
                break
            frame = frame.f_back
        try:
            return PropertyReference.__getattr__(self, name)
        except AttributeError:
            return object.__getattribute__(self, name)

    def __call__(self, *args):
        """Supports traversal call syntax: Order.customer(Customer)"""
        Concept, ConceptReference = later.Concept, later.ConceptReference
        fields = object.__getattribute__(self, "__dict__")
        prop = fields.get("prop_obj")
        concept_ref = fields.get("concept_ref")
        member_name = fields.get("_name")
        k = len(args)

        def traverse(target):
            if not hasattr(concept_ref, "_traversed_targets"):
                try:
                    concept_ref._traversed_targets = {}
                except AttributeError:
                    pass
            if hasattr(concept_ref, "_traversed_targets"):
                concept_ref._traversed_targets[member_name] = target
            self.active_target = target
            return PropertyReferenceCall(self, target)

        if k == 0:
            return PropertyReferenceCall(self, True)

        concept_to_concept = bool(getattr(prop, "is_concept_to_concept", False))
        primitive_valued = bool(getattr(prop, "is_primitive_valued", False))
        roles = getattr(prop, "extra_primitive_roles", None) or ()
        n = len(roles)
        has_target_type = getattr(prop, "target_type", None) is not None
        has_value_type = getattr(prop, "value_type", None) is not None
        weighted = concept_to_concept and (has_target_type or has_value_type)

        def roles_text():
            return ", ".join(str(role[1]) for role in roles)

        if k == 1:
            if (
                not concept_to_concept
                and not primitive_valued
                and n == 0
                and _names_this_propertys_own_concept(self, args[0])
            ):
                return RelationshipCall(prop, args)
            if n >= 1 and not concept_to_concept:
                raise ArgumentTypeError(
                    repr(prop.name) + " is indexed by " + roles_text()
                    + ", so the dotted form takes " + str(n + 1) + " arguments (" + str(n)
                    + " index value(s), value); 1 was given."
                )
            return traverse(args[0])

        spelling = "direct call form Prop(source, target, value)"
        raise_if_extra_index_roles_called(prop, k, 3, spelling)
        if k == 3:
            raise_if_index_role_in_target_position(prop, args)
        raise_if_weighted_binary_call_omits_value(prop, args, spelling)

        if k == n + 3 and concept_to_concept and has_target_type:
            anchored = PropertyReference(args[0], fields.get("name"), prop)
            return PropertyReferenceCall(anchored, (args[1], args[k - 1]) + tuple(args[2 : k - 1]))

        middle_has_concept = any(isinstance(a, (Concept, ConceptReference)) for a in args[1 : k - 1])
        if not middle_has_concept and k == n + 2 and weighted:
            if has_target_type:
                return PropertyReferenceCall(self, (args[0], args[k - 1]) + tuple(args[1 : k - 1]))
            return RelationshipCall(prop, (concept_ref,) + tuple(args))

        if n >= 1 and k not in (n + 3, n + 2) and weighted:
            raise ArgumentTypeError(
                repr(prop.name) + " is a weighted-binary relation indexed by " + roles_text()
                + ", so it takes " + str(n + 3) + " arguments called directly (source, target, "
                + str(n) + " index value(s), value) or " + str(n + 2)
                + " called on an instance (target, " + str(n) + " index value(s), value); "
                + str(k) + " were given."
            )

        if n >= 1 and not concept_to_concept:
            if k == n + 2 and _names_this_propertys_own_concept(self, args[0]):
                return RelationshipCall(prop, args)
            if k == n + 1 and not any(isinstance(a, (Concept, ConceptReference)) for a in args):
                return RelationshipCall(prop, (concept_ref,) + tuple(args))
            raise ArgumentTypeError(
                repr(prop.name) + " is indexed by " + roles_text() + ", so it takes "
                + str(n + 2) + " arguments called directly (source, " + str(n)
                + " index value(s), value) or " + str(n + 1) + " called on an instance ("
                + str(n) + " index value(s), value); " + str(k) + " were given."
            )

        if k == 2 and not concept_to_concept and _names_this_propertys_own_concept(self, args[0]):
            anchored = PropertyReference(args[0], fields.get("name"), prop)
            return PropertyReferenceCall(anchored, args[1])

        if concept_to_concept:
            if (
                isinstance(concept_ref, ConceptReference)
                and args[0] is not concept_ref
                and _call_arity(prop) is not None
            ):
                # On an instance the source is the instance itself; a call
                # that names both ends again would drop it without a word.
                called = "{}.".format(concept_ref) + str(member_name)
                raise ArgumentTypeError(
                    called + "(...) on an instance takes its target only, " + called
                    + "(target), and the instance is the source; " + str(k)
                    + " arguments were given. To state both ends, call the member through the "
                    "concept or the declaration with the source first: " + str(member_name)
                    + "(source, target)."
                )
            _raise_if_call_arity_is_wrong(prop, k)
            return RelationshipCall(prop, args)

        # A value member compares its one value: p.age(v) is p.age == v, and
        # Person.age(p, v) states it for p (above). Several values would be
        # compared with the column as one list, which the database refuses.
        raise ArgumentTypeError(
            repr(str(member_name)) + " holds one value: p." + str(member_name) + "(v) is the same as p."
            + str(member_name) + " == v, and " + str(member_name) + " through its concept takes the "
            "source first, Concept." + str(member_name) + "(p, v); " + str(k) + " arguments were given."
        )

    def __getattr__(self, name):
        """Supports chained traversal lookup, e.g. Ticket.has_comment.author"""
        fields = object.__getattribute__(self, "__dict__")
        node_name = fields.get("_name")

        def no_such_attribute():
            return AttributeError(
                "PropertyReference '" + str(node_name) + "' has no attribute '" + str(name) + "'"
            )

        # Interpreter protocol probes (copy hooks, array interfaces, ...) never
        # name a member; answering them must not mint traversal variables.
        if name.startswith("__") and name.endswith("__"):
            raise no_such_attribute()
        # Nor does a declared field the read does not hold (`name`, always held,
        # is no declared field: it may name the target's member).
        if name in type(self)._fields:
            raise AttributeError("PropertyReference has no attribute " + repr(name))
        prop = fields.get("prop_obj")
        concept_ref = fields.get("concept_ref")

        def implicit_target(target_concept):
            recorded = _traversed_targets_of(concept_ref) or {}
            if node_name in recorded:
                candidate = recorded[node_name]
            else:
                candidate = fields.get("active_target")
            if isinstance(candidate, tuple) and len(candidate) >= 1:
                candidate = candidate[0]
            if candidate is None:
                return _build_concept_ref(target_concept)
            if not isinstance(candidate, later.ConceptReference) and hasattr(candidate, "ref"):
                return _build_concept_ref(candidate)
            return candidate

        if name == "table_name":
            table_name = getattr(prop, "table_name", None)
            if table_name is not None:
                return table_name
            owner = getattr(prop, "concept", None)
            table_name = getattr(owner, "table_name", None)
            if table_name is not None:
                return table_name

        if node_name == "predictions":
            source = concept_ref.concept if hasattr(concept_ref, "concept") else concept_ref
            key = "predictions_" + name
            source_props = getattr(source, "properties", None) or {}
            if key in source_props:
                return PropertyReference(concept_ref, name, source_props[key])

        own_props = getattr(prop, "properties", None) or {}
        if name in own_props:
            model = _get_model(concept_ref)
            target = None
            if model is not None:
                target = session_of(model).schema.concepts.get(getattr(prop, "target_concept_name", None))
            if model is not None and target is not None:
                implicit = implicit_target(target)
                implicit.relationship_path = self
                result = PropertyReference(implicit, name, own_props[name])
                result.relationship_path = self
                return result

        target_name = getattr(prop, "target_concept_name", None)
        if target_name:
            model = _get_model(concept_ref)
            target = session_of(model).schema.concepts.get(target_name) if model is not None else None
            if target is not None:
                implicit = implicit_target(target)
                implicit.relationship_path = self
                if name in target.properties:
                    result = PropertyReference(implicit, name, target.properties[name])
                    result.relationship_path = self
                    return result
                for parent in getattr(target, "extends", None) or []:
                    if name in parent.properties:
                        result = PropertyReference(implicit, name, parent.properties[name])
                        result.relationship_path = self
                        return result
                return getattr(implicit, name)

        raise no_such_attribute()

    def ref(self, alias=None):
        """Creates a ConceptReference for the target of this relationship/property."""
        fields = object.__getattribute__(self, "__dict__")
        target_name = getattr(fields.get("prop_obj"), "target_concept_name", None)
        model = _get_model(fields.get("concept_ref"))
        target = session_of(model).schema.concepts.get(target_name)
        if target is None:
            raise QueryShapeError(
                "Target concept '" + str(target_name) + "' not found for property reference path"
            )
        if alias is None:
            reference = _build_concept_ref(target)
        else:
            reference = later.ConceptReference(target, alias)
        reference.relationship_path = self
        return reference

    def __repr__(self):
        fields = object.__getattribute__(self, "__dict__")
        return format(fields.get("concept_ref"), "") + "." + str(fields.get("_name"))

    def _reject_union_typed_rpq(self, method_name):
        prop = object.__getattribute__(self, "__dict__").get("prop_obj")
        if getattr(prop, "_is_union_typed", False):
            raise NotSupportedError(
                "'" + str(prop.name) + "'." + method_name
                + "() -- RPQ traversal through a concept_union(...)-typed relationship is not "
                "supported yet"
            )

    def repeat(self, min_hops, max_hops=None):
        """Bounded repeat of this relationship for use in an rpq pattern.

        An omitted `max_hops` means exactly `min_hops` hops. This differs from
        the free `repeat` of the rpq module, whose omitted `max_hops` means
        `min_hops` or more, unbounded; for that meaning pass `max_hops`
        explicitly or use the free function.
        """
        PropertyReference._reject_union_typed_rpq(self, "repeat")
        return bounded_repeat_pattern(self, min_hops, max_hops)

    def label(self, name=None):
        PropertyReference._reject_union_typed_rpq(self, "label")
        return rpq.Label(self, name)

    def star(self):
        PropertyReference._reject_union_typed_rpq(self, "star")
        return rpq.star(self)

    def plus(self):
        PropertyReference._reject_union_typed_rpq(self, "plus")
        return rpq.plus(self)

    def opt(self):
        PropertyReference._reject_union_typed_rpq(self, "opt")
        return rpq.opt(self)

    def __rshift__(self, other):
        return PropertyReference.label(self) >> other

    def __rrshift__(self, other):
        return other >> PropertyReference.label(self)


later.PropertyReference = PropertyReference


class Expression(BaseExpression, fields=("op",)):
    """Represents a logic/math operation node in the Morvik query expression AST."""

    _children = ("left", "right")

    @classmethod
    def _clone_shell(cls, source):
        return cls(None, source.op, None)

    def __init__(self, left, op, right):
        self.left = left
        self.op = op
        self.right = right

    def _text_parts(self):
        left = yield text_of(self.left)
        right = yield text_of(self.right)
        return "(" + left + " " + format(self.op, "") + " " + right + ")"

    __repr__ = node_text


later.Expression = Expression


class ExistsExpression(Expression, fields=("_agg",)):
    """An existence test: whether at least one row matches (`exists`), or,
    negated through `not_exists`, none. A subclass of Expression that serialises
    exactly like the comparison of a count aggregate with 0."""

    def __init__(self, agg, negate):
        Expression.__init__(self, agg, "==" if negate else "!=", 0)
        self._agg = agg

    def where(self, *filters):
        """Specifies conditional filtering on the underlying count -- same
        semantics as AggregateExpression.where()."""
        self._agg.where(*filters)
        return self

    def per(self, *grouping):
        """Specifies the grouping columns/concepts -- same semantics as
        AggregateExpression.per()."""
        self._agg.per(*grouping)
        return self
