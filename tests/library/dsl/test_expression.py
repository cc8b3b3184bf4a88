import subprocess
import types
from pathlib import Path
import sys

import pytest

from dsl_fakes import run_as_module
from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.expression import (
    AliasedExpression,
    BaseExpression,
    Expression,
    ExistsExpression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    _build_concept_ref,
    _get_model,
    caller_is_internal_ast_code,
    declares_direct_supertype,
)
from morvik_duckdb.dsl.property import Property
from morvik_duckdb.dsl.relationship import Relationship
from morvik_duckdb.dsl.types import Boolean, Integer
from morvik_duckdb.query.query import Query

BOOL_MESSAGE = (
    "Morvik expressions don't support Python's `and`/`or`/`not` (Python calls __bool__ on the "
    "operand(s), which can't be overloaded) -- use `&` for and, `|` for or, and not_(...)/`~` "
    "for not: (a & b) not (a and b), (a | b) not (a or b), not_(a)/~a not (not a). A membership "
    "test `x in [...]` asks the same of each comparison -- use x.isin([...]) (or x.not_in([...]))."
)
ITER_MESSAGE = (
    "Morvik expressions can't be iterated (Node), so Python's built-in sum(), min(), max(), any(), "
    "all(), list() and `for` can't take one -- use the aggregates (from morvik_duckdb.std import "
    "aggregates as agg): agg.sum(x), agg.min(x), agg.max(x), agg.count(x)."
)
INVERT_MESSAGE = (
    "~ binds tighter than comparison in Python: `~x > 25` parses as `(~x) > 25`, not "
    "`~(x > 25)` -- always parenthesize: `~(x > 25)`. ~ may only negate an already-boolean "
    "expression (a comparison, &/|-combination, or Boolean property/relationship) -- not_(...) "
    "has no precedence trap and is the safer default."
)


class Node(BaseExpression):
    def __repr__(self):
        return "n"


_READINGS = {
    Boolean: "{Concept:Holder} is flagged",
    Integer: "{Concept:Holder} has {Primitive:Integer:p}",
    None: "{Concept:Holder} knows {Concept:Holder}",
}


def prop_ref(model, target_type):
    """A reference to a declaration whose value has `target_type`: declared from a reading where
    one gives that type, else a declaration whose type is written as given."""
    if "Holder" not in model._concepts:
        Concept(model, "Holder")
    prop = Relationship(model, _READINGS.get(target_type, _READINGS[None]))
    if target_type not in _READINGS:
        prop.target_type = target_type
    return PropertyReference(None, "p", prop)


def relationship(model):
    """A real relationship declaration (a check on one concept)."""
    if "Holder" not in model._concepts:
        Concept(model, "Holder")
    return Relationship(model, "{Concept:Holder} is flagged")


@pytest.mark.parametrize(
    "build, left, op, right",
    [
        (lambda n: n > 1, "n", ">", 1),
        (lambda n: n < 1, "n", "<", 1),
        (lambda n: n >= 1, "n", ">=", 1),
        (lambda n: n <= 1, "n", "<=", 1),
        (lambda n: n == 5, "n", "=", 5),
        (lambda n: 5 == n, "n", "=", 5),
        (lambda n: n != 5, "n", "!=", 5),
        (lambda n: 25 < n, "n", ">", 25),
        (lambda n: n + 1, "n", "+", 1),
        (lambda n: n - 10, "n", "-", 10),
        (lambda n: n * 2, "n", "*", 2),
        (lambda n: n / 2, "n", "/", 2),
        (lambda n: 1 + n, 1, "+", "n"),
        (lambda n: 10 - n, 10, "-", "n"),
        (lambda n: 2 * n, 2, "*", "n"),
        (lambda n: 2 / n, 2, "/", "n"),
        (lambda n: n & "x", "n", "&", "x"),
        (lambda n: n | "x", "n", "|", "x"),
        (lambda n: n == None, "n", "=", None),  # noqa: E711
    ],
)
def test_operators_build_expression_nodes(build, left, op, right):
    n = Node()
    node = build(n)
    assert type(node) is Expression
    assert (n if left == "n" else left) is node.left or node.left == left
    assert node.op == op
    assert node.right is n if right == "n" else node.right == right


@pytest.mark.parametrize(
    "build", [lambda n: -n, lambda n: n % 2, lambda n: n // 2, lambda n: n ** 2, lambda n: 1 & n]
)
def test_undefined_operators_raise_type_error(build):
    with pytest.raises(TypeError):
        build(Node())


def test_comparison_with_itself_gives_plain_truth_values():
    n = Node()
    assert (n == n) is True
    assert (n != n) is False


@pytest.mark.parametrize(
    "use",
    [bool, lambda n: n and 1, lambda n: n or 1, lambda n: not n, lambda n: 1 < n < 5,
     lambda n: 1 if n else 0, lambda n: n in [1, 2], lambda n: n in (3,)],
)
def test_truth_test_refused(use):
    with pytest.raises(TypeError) as info:
        use(Node())
    assert str(info.value) == BOOL_MESSAGE


@pytest.mark.parametrize("use", [sum, min, max, list, any, lambda n: [x for x in n], iter])
def test_iteration_refused_naming_the_aggregates(use):
    with pytest.raises(TypeError) as info:
        use(Node())
    assert str(info.value) == ITER_MESSAGE


def test_hash_is_identity():
    a, b = Node(), Node()
    assert hash(a) == id(a)
    assert len({a, b, a}) == 2
    assert {a: 1}[a] == 1


def test_comparison_with_declaration_depends_on_caller(model):
    n = Node()
    prop = Property.__new__(Property)
    rel = relationship(model)
    assert isinstance(n == prop, Expression)
    assert isinstance(n != rel, Expression)
    ns = run_as_module(
        "morvik_duckdb.compiler.walker",
        "eq = (n == prop); ne = (n != rel); other = (n == Node())",
        n=n, prop=prop, rel=rel, Node=Node,
    )
    assert ns["eq"] is False and ns["ne"] is True
    # only declaration operands get the plain answer
    assert isinstance(ns["other"], Expression)


@pytest.mark.parametrize(
    "module_name, internal",
    [
        ("morvik_duckdb", True),
        ("morvik_duckdb.dsl.node_utils", True),
        ("morvik_duckdb_x", False),
        ("morvik_duckdbx.tools", False),
        ("user_model", False),
    ],
)
def test_internal_caller_matches_package_and_submodules_only(model, module_name, internal):
    n = Node()
    rel = relationship(model)
    ns = run_as_module(module_name, "result = (n == rel)", n=n, rel=rel)
    if internal:
        assert ns["result"] is False
    else:
        assert isinstance(ns["result"], Expression)


def test_internal_caller_with_a_shallow_stack_answers_false():
    # called directly from a thread's bottom frame: fewer than three frames
    import threading

    results = []
    thread = threading.Thread(target=lambda: results.append(caller_is_internal_ast_code()))
    thread.start()
    thread.join()
    assert results == [False]


def test_isin_keeps_the_callers_collection():
    n = Node()
    values = [1, None]
    node = n.isin(values)
    assert (node.left, node.op) == (n, "in") and node.right is values
    values.append(3)
    assert node.right == [1, None, 3]
    assert n.isin([]).right == []
    assert n.not_in(set()).op == "not in"


@pytest.mark.parametrize("method", ["isin", "not_in"])
@pytest.mark.parametrize(
    "value, type_name",
    [("ab", "str"), (None, "NoneType"), ({}, "dict"), (range(3), "range"),
     # A query's rows are no collection of literals: membership in them is an existence test.
     (Query(types.SimpleNamespace(), []), "Query")],
)
def test_membership_requires_a_collection(method, value, type_name):
    with pytest.raises(TypeError) as info:
        getattr(Node(), method)(value)
    assert str(info.value) == f"{method}() requires a list/tuple/set/frozenset, got {type_name}"


def test_not_in_refuses_none():
    message = (
        "not_in() received a list containing None -- SQL's NOT IN with a NULL in the list "
        "matches no rows at all (NULL comparisons are UNKNOWN, not False), which is almost never "
        "what 'exclude these values' means. Drop None from the list first, e.g. "
        "not_in([v for v in values if v is not None])."
    )
    for values in ([1, None], (None,), {None, 2}, [None, Node()]):
        with pytest.raises(ValueError) as info:
            Node().not_in(values)
        assert str(info.value) == message
    # a node before None is compared with None first, which is a truth test
    with pytest.raises(TypeError, match="and`/`or`"):
        Node().not_in([Node(), None])


def test_invert_accepts_conditions(model):
    from morvik_duckdb.dsl.concept import Concept
    from morvik_duckdb.dsl.expression import PropertyReferenceCall, RelationshipCall

    n = Node()
    person = Concept(model, "Person")
    conditions = [
        n > 1, (n > 1) & (n < 3), (n > 1) | (n < 3), n.isin([1]), person, person.ref(),
        RelationshipCall(relationship(model), []),
        PropertyReferenceCall(None, True), PresenceExpression(n), NegatedExpression(n > 1),
        ExistsExpression(n, negate=False), prop_ref(model, Boolean), prop_ref(model, "BOOLEAN"),
        prop_ref(model, "boolean"),
    ]
    for condition in conditions:
        negated = ~condition
        assert type(negated) is NegatedExpression
        assert negated.expr is condition and negated.strict_sql is False


def test_invert_refuses_non_conditions(model):
    from morvik_duckdb.dsl.aggregate_expression import AggregateExpression
    from morvik_duckdb.dsl.types import Type

    n = Node()
    lowercase_type = Type("boolean", "BOOLEAN")
    for value in [n, n + 1, AggregateExpression("COUNT", n), FunctionCallExpression("f", [n]),
                  prop_ref(model, Integer), prop_ref(model, None), prop_ref(model, lowercase_type),
                  AliasedExpression(n, "a")]:
        with pytest.raises(TypeError) as info:
            ~value
        assert str(info.value) == INVERT_MESSAGE


def test_invert_refuses_isin_with_none_anywhere_in_connectives():
    n = Node()
    with pytest.raises(ValueError, match="this negates an isin"):
        ~((n > 1) & ((n < 0) | n.isin([1, None])))


def test_alias_and_as_bool():
    n = Node()
    aliased = n.alias("total")
    assert type(aliased) is AliasedExpression and aliased.expr is n and aliased.alias_name == "total"
    presence = n.as_bool()
    assert type(presence) is PresenceExpression and presence.expr is n


def test_expression_repr_nests():
    assert repr(Expression(1, "+", 2)) == "(1 + 2)"
    assert repr(Expression(Expression(1, "+", 2), "*", 3)) == "((1 + 2) * 3)"


def test_exists_expression_shares_its_aggregate():
    from morvik_duckdb.dsl.aggregate_expression import AggregateExpression

    agg = AggregateExpression("COUNT", Node())
    node = ExistsExpression(agg, negate=True)
    assert (node.left, node.op, node.right) == (agg, "==", 0) and node._agg is agg
    assert ExistsExpression(agg, negate=False).op == "!="
    condition = Node() > 1
    assert node.where(condition) is node and agg._filters == [condition]
    key = Node()
    assert node.per(key) is node and agg._per == [key]
    with pytest.raises(TypeError):
        ExistsExpression(agg)


def test_build_concept_ref_draws_from_the_model_counter(model):
    from morvik_duckdb.dsl.concept import Concept

    person = Concept(model, "Person")
    model.ref_counter = 4
    first, second = _build_concept_ref(person), _build_concept_ref(person)
    assert (first.alias, second.alias) == ("Person_5", "Person_6")
    assert first._auto_alias is True and second._auto_alias is True
    assert first.concept is person and model.ref_counter == 6


def test_get_model(model):
    from morvik_duckdb.dsl.concept import Concept

    person = Concept(model, "Person")
    assert _get_model(person) is model
    assert _get_model(person.ref("p")) is model
    assert _get_model(object()) is None

    class Holder:
        _model = None
        model = None
        concept = person

    assert _get_model(Holder()) is model


def test_declares_direct_supertype_by_identity(model):
    from morvik_duckdb.dsl.concept import Concept

    a = Concept(model, "A")
    other = Concept(model, "Other")
    b = Concept(model, "B", extends=[other, a])
    c = Concept(model, "C", extends=[b])
    assert declares_direct_supertype(b, a) is True
    assert declares_direct_supertype(c, a) is False
    assert declares_direct_supertype(a, other) is False


def test_expression_module_loads_only_the_modules_below_it():
    # Stand in empty packages for the root and dsl/ so that only the module's own imports run.
    code = (
        "import sys, types, pathlib; "
        "root = pathlib.Path(" + repr(str(Path(__file__).resolve().parents[3] / "src" / "morvik_duckdb")) + "); "
        "pkg = types.ModuleType('morvik_duckdb'); pkg.__path__ = [str(root)]; "
        "dsl = types.ModuleType('morvik_duckdb.dsl'); dsl.__path__ = [str(root / 'dsl')]; "
        "sys.modules.update({'morvik_duckdb': pkg, 'morvik_duckdb.dsl': dsl}); "
        "import morvik_duckdb.dsl.expression as e; "
        "names = [m for m in sys.modules if m.startswith('morvik_duckdb.dsl.')]; "
        "print(sorted(names))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    # It loads only what sits below it: the node registry, the slots the later classes are
    # handed down to, the kinds of the layers above, the argument checks, the node helpers and
    # the path patterns; none of the declarations or user-facing objects.
    loaded = ["dsl_validation", "expression", "later_classes", "node_utils", "nodes", "rpq", "upper_kinds"]
    assert out.stdout.strip() == repr(["morvik_duckdb.dsl." + name for name in loaded])
