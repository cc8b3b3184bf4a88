"""Problems stated on a model: naming, variables, constraints, objective, checks, wire AST."""

import pytest

from morvik_duckdb import Float, Integer, Model, String, sum
from morvik_duckdb.reasoners import prescriptive as package
from morvik_duckdb.reasoners.prescriptive import (
    Problem,
    ProblemSolveInfo,
    all_different,
    implies,
    special_ordered_set_type_1,
    special_ordered_set_type_2,
)
from morvik_duckdb.reasoners.prescriptive import prescriptive as module
from morvik_duckdb.reasoners.prescriptive.prescriptive_compiler import (
    _validate_constraints,
    serialize_prescriptive_problem,
)
from morvik_duckdb.dsl.expression import FunctionCallExpression


@pytest.fixture
def model():
    m = Model()
    yield m
    m.close()


@pytest.fixture
def items(model):
    Item = model.Concept("Item", identify_by={"sku": String})
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    Item.count = model.Property(f"{Item} has {Integer:count}")
    Item.cost = model.Property(f"{Item} has {Float:cost}")
    model.con.execute("INSERT INTO item (sku, cost) VALUES ('a', 1), ('b', 2), ('c', 3)")
    return Item


def test_exported_names():
    assert package.__all__ == [
        "Problem", "ProblemVariable", "ProblemConstraint", "ProblemObjective", "ProblemSolveInfo",
        "implies", "all_different", "special_ordered_set_type_1", "special_ordered_set_type_2",
    ]
    assert module.__all__[:2] == ["Problem", "ProblemVariableValuesExpression"] and len(module.__all__) == 10


# -- variable naming ----------------------------------------------------------------------------


def test_variable_names_count_across_the_problems_of_a_model(model, items):
    first, second = Problem(model), Problem(model)
    assert first.solve_for(items.qty).name == "Variable_1"
    assert second.solve_for(items.qty).name == "Variable_2"
    assert first.solve_for(items.cost).name == "Variable_3"


def test_variable_numbering_continues_after_the_tables_in_the_database(model, items):
    model.con.execute("CREATE TABLE variable_7_domain_pairs (x INTEGER)")
    model.con.execute("CREATE TABLE Variable_12 (x INTEGER)")  # no underscore after the digits
    assert Problem(model).solve_for(items.qty).name == "Variable_8"


def test_a_failed_catalog_read_raises_instead_of_numbering_from_one(model, items, monkeypatch):
    real = model.con.execute

    def failing(sql, *args):
        if "ILIKE 'variable%'" in sql:  # the read of the variable tables' names
            raise RuntimeError("catalog unavailable")
        return real(sql, *args)

    monkeypatch.setattr(model.con, "execute", failing)
    with pytest.raises(RuntimeError, match="catalog unavailable"):
        Problem(model).solve_for(items.qty)


@pytest.mark.parametrize(
    "member, expected",
    [("count", "int"), ("qty", "cont"), ("cost", "cont")],
)
def test_default_variable_type(model, items, member, expected):
    assert Problem._default_var_type(getattr(items, member)) == expected
    assert Problem(model).solve_for(getattr(items, member)).var_type == expected


@pytest.mark.parametrize("ref", [None, 5, "text"])
def test_default_variable_type_of_non_references(ref):
    assert Problem._default_var_type(ref) == "cont"


def test_solve_for_refusals(model, items):
    problem = Problem(model)
    with pytest.raises(ValueError, match="^Unsupported variable type: binary$"):
        problem.solve_for(items.qty, type="binary")
    # refused before a name is drawn
    with pytest.raises(TypeError, match=r"concept property reference \(e\.g\., Concept\.property\), got int$"):
        problem.solve_for(5)
    # ... but this refusal came after the draw
    assert problem.solve_for(items.qty).name == "Variable_2"
    assert problem.variables[0].base_concept is items and problem.variables[0].name_keys is None


def test_a_variable_through_a_reference_ranges_over_the_concept(model, items):
    i = items.ref("i")
    variable = Problem(model).solve_for(i.qty, type="bin", name="picked")
    assert variable.base_concept is items and variable.prop_ref.concept_ref is i
    assert variable.var_type == "bin" and variable.name_keys == "picked"
    assert variable.temp_table_name == "vesk_sol_variable_1" and variable.table_name == "variable_1"
    assert {"item", "reduced_cost", "basis_status"} <= set(variable.properties)
    assert variable.values(0, items.qty).sol_index == 0


# -- constraints and objective ------------------------------------------------------------------


def test_unnamed_constraint_families_of_two_problems_never_share_a_table(model, items):
    first, second = Problem(model), Problem(model)
    a = first.satisfy(items.qty <= 10)
    named = first.satisfy(items.qty >= 0, name="floor")
    b = first.satisfy(items.qty <= 20)
    c = second.satisfy(items.qty <= 30)
    assert (a.name, named.name, b.name) == ("Constraint_1", "floor", "Constraint_2")
    assert c.name == "Constraint_3" and c.table_name != a.table_name
    assert first._constraint_counter == 2 and second._constraint_counter == 1


def test_satisfy_of_lists_keeps_the_nesting(model, items):
    problem = Problem(model)
    assert problem.satisfy([]) == [] and problem.satisfy(()) == []
    result = problem.satisfy([[items.qty <= 1, items.qty <= 2], items.qty <= 3], keyed_by={"sku": String})
    assert len(result) == 2 and len(result[0]) == 2
    assert [c.keyed_by for c in problem.constraints] == [{"sku": String}] * 3


def test_satisfy_of_a_requirement_takes_it_off_the_model(model, items):
    requirement = model.require(items.qty <= 5)
    name = requirement.req_tuple[0]
    constraint = Problem(model).satisfy(requirement)
    assert constraint.constraint_expr.op == "<="
    assert name not in model.constraints and all(r[0] != name for r in model._requirements)


def test_satisfy_of_a_query_uses_the_query_and_keeps_the_requirements(model, items):
    model.require(items.cost >= 0)
    kept = list(model._requirements)
    query = model.where(items.cost > 1).require(items.qty <= 4)
    constraint = Problem(model).satisfy(query)
    assert constraint.constraint_expr.op == "<="
    assert str(constraint.constraint_expr.right) == "4"
    assert model._requirements[: len(kept)] == kept


def test_satisfy_of_a_model_without_requirements(model, items):
    with pytest.raises(ValueError, match="no requirement was registered"):
        Problem(model).satisfy(model)


@pytest.mark.parametrize(
    "first_name, shown",
    [("cost", "name='cost'"), (None, "name=None")],
)
def test_a_second_objective_is_refused(model, items, first_name, shown):
    problem = Problem(model)
    problem.minimize(sum(items.qty), name=first_name)
    with pytest.raises(ValueError, match=r"^Problem already has an objective \(minimize, " + shown):
        problem.maximize(sum(items.qty))
    assert problem.num_min_objectives() == 1 and problem.num_max_objectives() == 0


def test_inspection_of_a_new_problem(model, capsys):
    problem = Problem(model)
    assert (problem.num_variables(), problem.num_constraints()) == (0, 0)
    assert problem.termination_status() == "UNDEFINED"
    problem.display()
    assert capsys.readouterr().out == "Problem: 0 variables, 0 constraints\n"
    with pytest.raises(ValueError, match=r"^No solve results available\. Call solve\(\) first\.$"):
        problem.solve_info()


# -- markers and pre-solve checks ---------------------------------------------------------------


def test_markers(items):
    a, b = items.ref("a"), items.ref("b")
    node = all_different(a, b, items.qty)
    assert node.func == "ALL_DIFFERENT" and node.arg is items.qty and node._over == [a, b]
    assert not hasattr(all_different(items.qty), "_over") or all_different(items.qty)._over == []
    assert all_different().arg is None
    assert special_ordered_set_type_1(items.qty).func_name == "sos1"
    assert special_ordered_set_type_2(items.qty).args == [items.qty]
    assert implies(items.qty == 1, items.cost <= 2).op == "implies"


class _Family:
    def __init__(self, expr):
        self.constraint_expr = expr


def _constraint_cases():
    from morvik_duckdb.dsl.expression import PropertyReference  # noqa: F401

    def build(items):
        q, c = items.qty, items.cost
        return [
            (q <= 10, None, None),
            (q == c, None, None),
            (q != c, None, None),
            (all_different(q), None, None),
            (special_ordered_set_type_2(q), None, None),
            (implies(q == 1, c <= 3), None, None),
            (implies(q == 1, c != 3), None, None),
            (FunctionCallExpression("sos2", [q, c]), ValueError, "exactly one variable argument"),
            (FunctionCallExpression("sos1", []), ValueError, "exactly one variable argument"),
            (q, TypeError, "^Constraint must be an expression$"),
            (sum(q), TypeError, "^Constraint must be an expression$"),
            (q + c, TypeError, "^Constraint must be a comparison expression"),
            ((q <= 1) & (c <= 2), TypeError, "^Constraint must be a comparison expression"),
            (implies(q >= 1, c <= 3), ValueError, "antecedent must be a binary comparison"),
            (implies(q, c <= 3), ValueError, "antecedent must be a binary comparison"),
            (implies(q == 1, q + c), ValueError, "consequent must be a comparison constraint"),
            (implies(q == 1, implies(q == 1, c <= 3)), ValueError, "consequent must be a comparison"),
        ]

    return build


@pytest.mark.parametrize("case", range(17))
def test_constraint_shapes(items, case):
    expr, error, message = _constraint_cases()(items)[case]
    if error is None:
        _validate_constraints([_Family(expr)])
    else:
        with pytest.raises(error, match=message):
            _validate_constraints([_Family(expr)])


def test_the_first_refused_constraint_decides(items):
    with pytest.raises(TypeError, match="must be an expression"):
        _validate_constraints([_Family(items.qty), _Family(implies(items.qty >= 1, items.qty <= 1))])


def test_a_variable_without_instances_is_refused(model, items):
    problem = Problem(model)
    problem.solve_for(items.qty, upper=1, where=[items.cost > 2])
    problem.solve_for(items.count, where=[items.cost > 100])
    problem.maximize(sum(items.qty))
    with pytest.raises(ValueError, match="^Problem has 0 variable instances for variable on Item\\. Make sure "
                                         "your where= filters match active data\\.$"):
        problem.solve()
    assert model.con.execute("SELECT count(*) FROM item WHERE qty IS NOT NULL").fetchall() == [(0,)]
    problem.variables.pop()
    problem.solve()
    assert problem.variables[0].solved_values == {"c": 1.0}


# -- the problem's wire AST -----------------------------------------------------------------------


def test_worked_example(model, items):
    problem = Problem(model)
    problem.solve_for(items.qty, type="cont", lower=0)
    problem.satisfy(items.qty <= 10)
    problem.minimize(sum(items.qty))
    text = (
        "[18,,,[19,,,[6,Variable_1,cont,[5,,0][5,,NULL][0,Item,Concept][1,qty,Item]]]"
        "[20,,,[6,Constraint_1,,[2,%3C%3D,,[1,qty,item][5,,10]][12,,,]]]"
        "[21,,,[6,minimize,,[6,sum,,[1,qty,item]]]][12,,,[0,item,Item]]]"
    )
    assert serialize_prescriptive_problem(problem) == text
    assert serialize_prescriptive_problem(problem) == text
    assert problem.variables[0].where == []


def test_empty_problem(model):
    assert serialize_prescriptive_problem(Problem(model)) == "[18,,,[19,,,][20,,,][21,,,][12,,,]]"


def test_keys_names_and_filters_are_written(model, items):
    Shift = model.Concept("Shift", identify_by={"day": Integer, "shift": String})
    Shift.load = model.Property(f"{Shift} has {Float:load}")
    problem = Problem(model)
    problem.solve_for(items.qty, where=[items.cost > 1])
    problem.satisfy(Shift.load <= 3, name="cap_total", keyed_by={"day": Integer, "shift": String})
    text = serialize_prescriptive_problem(problem)
    assert "[1,qty,Item][11,,,[2,%3E,,[1,cost,item][5,,1]]]]" in text
    assert "[20,,,[6,cap_total,,[2,%3C%3D,,[1,load,shift][5,,3]]" in text
    assert text.endswith("[12,,,[5,,day][5,,shift]]]][21,,,][12,,,[0,item,Item][0,shift,Shift]]]")


def test_alias_collision_is_refused(model, items):
    Other = model.Concept("Other", identify_by={"k": String})
    Other.v = model.Property(f"{Other} has {Float:v}")
    problem = Problem(model)
    problem.satisfy(items.qty <= Other.ref("item").v)
    with pytest.raises(ValueError, match='alias "item" is ambiguous in this problem -- it refers to both a "Item"'):
        serialize_prescriptive_problem(problem)


# -- the solve information ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, num_points, proven, is_proven, lines",
    [
        ({}, 1, True, True, ["Termination Status: OPTIMAL"]),
        (
            {"termination_status": "TIME_LIMIT", "objective_value": 42.5, "relative_gap": 0.0123, "solve_time_sec": 10},
            0, False, False,
            [
                "Termination Status: TIME_LIMIT", "Objective Value: 42.5",
                "Optimality Gap: 1.2300% (objective is NOT proven optimal)",
                "NOT PROVEN OPTIMAL: this is the best solution found before the solve stopped (TIME_LIMIT); "
                "any values written back to concept tables are that incumbent, not a proven optimum.",
                "Solve Time: 10.0000 sec",
            ],
        ),
        (
            {"termination_status": "SOLUTION_LIMIT", "objective_value": 3, "relative_gap": 0.0},
            1, True, False,
            ["Termination Status: SOLUTION_LIMIT", "Objective Value: 3", "Optimality Gap: 0.0000% (objective is NOT proven optimal)"],
        ),
        ({"relative_gap": 0.5, "num_points": 0}, 0, True, True, ["Termination Status: OPTIMAL"]),
        ({"termination_status": "optimal"}, 0, False, False, ["Termination Status: optimal"]),
        (
            {"conflict": True, "conflict_status": "CONFLICT_FOUND", "termination_status": "INFEASIBLE", "error": ""},
            0, False, False, ["Termination Status: INFEASIBLE", "Conflict status: CONFLICT_FOUND"],
        ),
        (
            {"write_back_errors": (("item.qty", ValueError("x")), ("t.c", KeyError("k")))},
            1, True, True, ["Termination Status: OPTIMAL", "Write-back errors (2):", "  item.qty: x", "  t.c: 'k'"],
        ),
    ],
)
def test_solve_info(capsys, kwargs, num_points, proven, is_proven, lines):
    info = ProblemSolveInfo(**kwargs)
    assert (info.num_points, info.proven_optimal, info.is_proven_optimal) == (num_points, proven, is_proven)
    assert isinstance(info.write_back_errors, list)
    info.display()
    assert capsys.readouterr().out.splitlines() == lines


def test_constraint_family_members_and_table(model, items):
    constraint = Problem(model).satisfy(items.qty <= 10, keyed_by={"day": Integer})
    assert list(constraint.properties)[:1] == ["day"]
    assert {"in_conflict", "shadow_price"} <= set(constraint.properties)
    assert constraint.shadow_price.name == "shadow_price"
    constraint.shadow_price = 2.5
    assert constraint.shadow_price == 2.5
    columns = dict(model.con.execute(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ?",
        [constraint.table_name],
    ).fetchall())
    assert columns["in_conflict"] == "BIGINT" and columns["shadow_price"] == "DOUBLE" and "day" in columns
    assert constraint._synced is False


def test_a_variables_values_are_written_with_their_solution_index(model, items):
    from morvik_duckdb.compiler.ast_serializer import serialize_node

    variable = Problem(model).solve_for(items.qty)
    text = serialize_node(variable.values(2, items.qty))
    assert text.startswith("[2,vesk_values,,") and text.endswith("[1,qty,item][5,,2]]")
