"""The question pipeline end to end over the demo model, with a scripted language model."""

import pytest

from morvik_duckdb.nlq import (NLQGenerationError, SandboxExecutionError, SandboxViolation,
                               answer_question,
                               build_prompt, execute_morvik_code_isolated)
from morvik_duckdb.nlq.pipeline import _extract_code, build_retry_prompt
from morvik_duckdb.nlq.schema import serialize_model_schema
import nlq_demo_world

FENCE = "`" * 3


class Scripted:
    """A language model that replies from a list, and remembers the prompts it got."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.prompts = []

    def __call__(self, prompt):
        self.prompts.append(prompt)
        reply = self.replies.pop(0)
        if isinstance(reply, Exception):
            raise reply
        return reply


def sql_rows(model, sql):
    cursor = model.con.execute(sql)
    names = [column[0] for column in cursor.description]
    return [dict(zip(names, row)) for row in cursor.fetchall()]


QUESTIONS = [
    ("Who is older than 30?",
     "p = Person.ref()\nresult = where(p.age > 30).select(p.name, p.age).to_dict()",
     "SELECT name, age FROM person WHERE age > 30"),
    ("How many people work for each company?",
     "p, c = Person.ref(), Company.ref()\n"
     "result = where(p.employer(c)).select(c.name.alias('company'), count(p).per(c).alias('people')).to_dict()",
     "SELECT c.name AS company, count(*) AS people FROM rel_person_employer_company r "
     "JOIN company c ON c.id = r.target_id GROUP BY c.name"),
    ("Which city does each person live in?",
     "p = Person.ref()\nresult = select(p.name.alias('person'), p.city.name.alias('city')).to_dict()",
     "SELECT p.name AS person, c.name AS city FROM person p JOIN city c ON c.id = p.city_id"),
]


def by_all(rows):
    return sorted(rows, key=lambda row: tuple(str(v) for v in row.values()))


@pytest.mark.parametrize("question, code, sql", QUESTIONS, ids=[q[0] for q in QUESTIONS])
def test_questions_answered_in_process(demo, question, code, sql):
    model, _ = demo
    llm = Scripted(FENCE + "python\n" + code + "\n" + FENCE)
    outcome = answer_question(model, question, llm, in_process=True)
    assert outcome.attempts == 1 and outcome.code == code and outcome.question == question
    assert by_all(outcome.result) == by_all(sql_rows(model, sql))


def test_question_answered_in_a_child_process(demo):
    model, path = demo
    question, code, sql = QUESTIONS[1]
    outcome = answer_question(model, question, Scripted(code), db_path=path,
                              rebuild_model_fn=nlq_demo_world.rebuild, timeout_seconds=60)
    assert by_all(outcome.result) == by_all(sql_rows(model, sql))


def test_child_sees_rows_the_parent_has_not_checkpointed(demo):
    model, path = demo
    model.con.execute("INSERT INTO person (id, name, age, city_id) VALUES (7, 'Gus', 70, 1)")
    code = "p = Person.ref()\nresult = where(p.age > 60).select(p.name).to_dict()"
    assert execute_morvik_code_isolated(path, nlq_demo_world.rebuild, code, timeout_seconds=60) \
        == [{"name": "Gus"}]


def test_isolated_result_comes_back_as_json_values(demo):
    model, path = demo
    code = "c = Company.ref()\nresult = where(c.id == 10).select(c.name, c.founded).to_dict()"
    assert execute_morvik_code_isolated(path, nlq_demo_world.rebuild, code, timeout_seconds=60) \
        == [{"name": "Tidewater", "founded": "1998-05-04T00:00:00"}]


def test_a_failing_first_attempt_is_repaired_on_retry(demo):
    model, _ = demo
    wrong = "p = Person.ref()\nresult = where(p.salary > 30).select(p.name).to_dict()"
    right = "p = Person.ref()\nresult = where(p.age > 50).select(p.name).to_dict()"
    llm = Scripted(wrong, right)
    outcome = answer_question(model, "Who is over fifty?", llm, in_process=True)
    assert outcome.attempts == 2 and outcome.code == right
    assert outcome.result == [{"name": "Dmitri"}]
    retry = llm.prompts[1]
    assert retry.startswith(llm.prompts[0])
    assert "\n# Your previous attempt\n" + FENCE + "python\n" + wrong + "\n" + FENCE in retry
    assert "AttributeError: Person has no property 'salary'" in retry
    assert retry.endswith("\n\nWrite a corrected version. Output only the corrected code.\n")


def test_a_refused_attempt_is_sent_back_with_the_validator_prefix(demo):
    model, _ = demo
    llm = Scripted("import os\nresult = 1", "result = select(Person.name).to_dict()")
    outcome = answer_question(model, "names", llm, in_process=True)
    assert outcome.attempts == 2
    assert ("# That attempt failed\nRejected by the safety validator (this code will never be "
            "allowed to run): Import is not allowed at line 1") in llm.prompts[1]


def test_every_attempt_failing_raises_with_the_last_code_and_error(demo):
    model, _ = demo
    llm = Scripted(RuntimeError("down"), "result = 1 / 0", "result = 1 / 0")
    with pytest.raises(NLQGenerationError) as caught:
        answer_question(model, "q", llm, in_process=True)
    error = caught.value
    assert str(error) == ("Could not produce a valid, executable query for 3 attempt(s). "
                          "Last error: ZeroDivisionError: division by zero")
    assert error.last_code == "result = 1 / 0"
    # The first retry shows an empty previous attempt and the generator's error.
    assert FENCE + "python\n\n" + FENCE + "\n\n# That attempt failed\nRuntimeError: down" in llm.prompts[1]


@pytest.mark.parametrize("max_retries, calls, count", [(0, 1, "1"), (-1, 0, "0")])
def test_attempt_count(demo, max_retries, calls, count):
    model, _ = demo
    llm = Scripted(*(["result = 1 / 0"] * 3))
    with pytest.raises(NLQGenerationError, match=f"for {count} attempt"):
        answer_question(model, "q", llm, max_retries=max_retries, in_process=True)
    assert len(llm.prompts) == calls


def test_generated_code_cannot_change_the_users_database_in_a_child(demo):
    model, path = demo
    from nlq_demo_world import file_digest

    digest = file_digest(model, path)
    code = "p = Person.ref()\nresult = where(p.city_id > 0).select(p.name).to_dict()"
    with pytest.raises(NLQGenerationError):
        answer_question(model, "q", Scripted(code), db_path=path, max_retries=0,
                        rebuild_model_fn=nlq_demo_world.rebuild, timeout_seconds=60)
    assert file_digest(model, path) == digest


def test_prompt_without_examples_or_history(demo):
    model, _ = demo
    schema = serialize_model_schema(model)
    prompt = build_prompt("Who?", schema, [])
    assert "# Schema\n" + schema + "\n# Your question\n\nWho?\n\n# Your code\n" in prompt
    assert "Example question" not in prompt and "Prior turns" not in prompt


def test_prompt_with_examples_and_history_in_order():
    example = {"suite": "s", "title": "t", "question": "Q1", "code": "c1"}
    turn = {"question": "Q0", "code": "c0"}
    prompt = build_prompt("Now?", "SCHEMA\n", [example], history=[turn])
    block = lambda q, c: "\nQuestion: " + q + "\n" + FENCE + "python\n" + c + "\n" + FENCE + "\n"
    assert prompt.index(block("Q1", "c1")) < prompt.index("# Prior turns") < prompt.index(block("Q0", "c0"))
    assert prompt.endswith(block("Q0", "c0") + "\n# Your question\n\nNow?\n\n# Your code\n")


@pytest.mark.parametrize("reply, code", [
    ("  result = x\n", "result = x"),
    ("Here:\n" + FENCE + "python\n  a = 1\n" + FENCE + "\nthanks", "a = 1"),
    (FENCE + "\nb = 2\n" + FENCE, "b = 2"),
    (FENCE + "python   \nc = 3\n" + FENCE + FENCE + "python\nd\n" + FENCE, "c = 3"),
    (FENCE + "python\nunclosed", FENCE + "python\nunclosed"),
    (FENCE + "sql\nselect 1\n" + FENCE, FENCE + "sql\nselect 1\n" + FENCE),
])
def test_code_extraction(reply, code):
    assert _extract_code(reply) == code


def test_retry_prompt_with_empty_code():
    assert build_retry_prompt("P", "", "E") == (
        "P\n# Your previous attempt\n" + FENCE + "python\n\n" + FENCE
        + "\n\n# That attempt failed\nE\n\nWrite a corrected version. Output only the corrected code.\n")


def test_a_rebuild_function_alone_isolates_over_the_models_own_file(demo):
    model, _ = demo
    # The child's answer carries the timestamp in its JSON form; in process it is a Timestamp.
    code = "c = Company.ref()\nresult = where(c.id == 10).select(c.founded).to_dict()"
    outcome = answer_question(model, "q", Scripted(code), rebuild_model_fn=nlq_demo_world.rebuild,
                              timeout_seconds=60)
    assert outcome.result == [{"founded": "1998-05-04T00:00:00"}]


@pytest.fixture(params=["memory", "file"])
def any_demo(request, tmp_path):
    """The demo model with its rows, rules and requirement, in memory and on a file."""
    model = nlq_demo_world.build(":memory:" if request.param == "memory" else str(tmp_path / "d.db"))
    yield model
    model.close()


# Questions over declared members, members the rules derive, and navigation.
ISOLATED = [
    ("p = Person.ref()\nresult = where(p.age > 30).select(p.name, p.city.name.alias('city')).to_dict()",
     "SELECT p.name, c.name AS city FROM person p JOIN city c ON c.id = p.city_id WHERE p.age > 30"),
    ("p, q = Person.ref(), Person.ref()\n"
     "result = where(p.colleague(q)).select(p.name.alias('a'), q.name.alias('b')).to_dict()",
     "SELECT a.name AS a, b.name AS b FROM rel_person_employer_company x "
     "JOIN rel_person_employer_company y ON x.target_id = y.target_id AND x.source_id <> y.source_id "
     "JOIN person a ON a.id = x.source_id JOIN person b ON b.id = y.source_id"),
    ("p = Person.ref()\nresult = where(p.age_next_year >= 40).select(p.name).to_dict()",
     "SELECT name FROM person WHERE age + 1 >= 40"),
]


@pytest.mark.parametrize("code, sql", ISOLATED, ids=["navigation", "derived relationship",
                                                     "derived property"])
def test_any_model_answers_isolated_with_only_the_three_arguments(any_demo, code, sql):
    outcome = answer_question(any_demo, "q", Scripted(code))
    assert by_all(outcome.result) == by_all(sql_rows(any_demo, sql))


def test_a_rebuild_function_also_runs_over_a_copy_of_an_in_memory_database():
    model = nlq_demo_world.build(":memory:")
    try:
        code = "c = Company.ref()\nresult = where(c.id == 11).select(c.name).to_dict()"
        outcome = answer_question(model, "q", Scripted(code), rebuild_model_fn=nlq_demo_world.rebuild)
        assert outcome.result == [{"name": "Northlight"}]
    finally:
        model.close()


def _tables(model):
    names = [row[0] for row in model.con.execute(
        "SELECT table_name FROM duckdb_tables() WHERE NOT internal ORDER BY 1").fetchall()]
    return {name: sorted(map(repr, model.con.execute('SELECT * FROM "' + name + '"').fetchall()))
            for name in names}


# Code that passes the static check and reaches the child's own connection.
REACH = ("cycler.__init__.__globals__.__builtins__['__import__']('morvik_duckdb.query.query', "
         "fromlist=['x']).get_active_model().con")


@pytest.mark.parametrize("statement", ["DELETE FROM person", "DROP TABLE company",
                                       "INSERT INTO city (id, name) VALUES (9, 'Nowhere')"])
def test_a_writer_in_generated_code_is_contained(any_demo, statement):
    before = _tables(any_demo)
    code = ("df = select(Person.name).to_df()\nresult = df.style.env.from_string("
            + repr("{{ " + REACH + ".execute(" + repr(statement) + ") }}") + ").render(d=df)")
    with pytest.raises(NLQGenerationError, match="read-only"):
        answer_question(any_demo, "q", Scripted(code), max_retries=0, timeout_seconds=60)
    assert _tables(any_demo) == before


def test_a_violated_requirement_is_reported_from_the_child_as_in_process(any_demo):
    any_demo.con.execute("UPDATE person SET age = -1 WHERE id = 6")
    code = "p = Person.ref()\nresult = where(p.age > 30).select(p.name).to_dict()"
    for keywords in ({"in_process": True}, {}):
        with pytest.raises(NLQGenerationError, match="age_not_negative"):
            answer_question(any_demo, "q", Scripted(code), max_retries=0, **keywords)


def test_a_database_path_without_a_rebuild_function_is_refused_before_asking(demo):
    model, path = demo
    llm = Scripted("result = select(Person.name).to_dict()")
    with pytest.raises(ValueError, match="pass rebuild_model_fn with it, or leave db_path out"):
        answer_question(model, "q", llm, db_path=path)
    assert llm.prompts == []


def test_a_rebuild_function_the_child_cannot_import_is_refused_before_asking(demo):
    llm = Scripted("result = select(Person.name).to_dict()")
    with pytest.raises(ValueError, match="not a function defined at the top level"):
        answer_question(demo[0], "q", llm, rebuild_model_fn=lambda connection: None)
    assert llm.prompts == []


def test_declarations_that_cannot_be_carried_are_refused_before_asking():
    from morvik_duckdb import Integer, Model

    model = Model("odd")
    try:
        thing = model.Concept("Thing", identify_by={"id": Integer})
        thing.helper = lambda: 1
        llm = Scripted("result = select(Thing.id).to_dict()")
        with pytest.raises(ValueError, match="cannot be carried to another process.*rebuild_model_fn"):
            answer_question(model, "q", llm)
        assert llm.prompts == []
    finally:
        model.close()


def test_a_machine_without_the_boundary_runs_nothing(demo, monkeypatch):
    from morvik_duckdb.nlq import pipeline, sandbox

    model, path = demo
    monkeypatch.setattr(pipeline, "isolation_unavailable", lambda: "no Landlock here")
    monkeypatch.setattr(sandbox, "isolation_unavailable", lambda: "no Landlock here")
    llm = Scripted("result = select(Person.name).to_dict()")
    with pytest.raises(NLQGenerationError, match="generated code was not run: no Landlock here"):
        answer_question(model, "q", llm, rebuild_model_fn=nlq_demo_world.rebuild)
    assert llm.prompts == []
    with pytest.raises(SandboxExecutionError, match="no Landlock here; the generated code was not run"):
        execute_morvik_code_isolated(path, nlq_demo_world.rebuild, "result = select(Person.name).to_dict()")


@pytest.mark.parametrize("files, used, warned", [
    ({"a.py": "Person.ref()", "b.py": "Orders.ref()", "c.py": "Lineitem.ref()"}, ["a.py"], "1 of the 3"),
    ({"b.py": "Orders.ref()", "c.py": "Lineitem.ref()"}, [], "0 of the 2.*the prompt shows the schema alone"),
    ({"a.py": "Person.ref()", "d.py": "Company.ref()"}, ["a.py", "d.py"], None),
], ids=["some-left-out", "all-left-out", "none-left-out"])
def test_corpus_examples_naming_no_concept_of_the_model_are_left_out_and_said_so(demo, tmp_path, files, used,
                                                                                   warned):
    import warnings as warnings_module

    model, _ = demo
    for name, code in files.items():
        (tmp_path / name).write_text(code + "\n", encoding="utf-8")
    corpus = {"s": [{"id": name, "question": "who is older than thirty " + name, "file": name} for name in files]}
    llm = Scripted("p = Person.ref()\nresult = where(p.age > 30).select(p.name).to_dict()")
    with warnings_module.catch_warnings(record=True) as caught:
        warnings_module.simplefilter("always")
        outcome = answer_question(model, "who is older than thirty", llm, corpus=corpus, base_dir=str(tmp_path),
                                  k_examples=3, in_process=True)
    assert sorted(e["title"] for e in outcome.examples_used) == used
    said = [w for w in caught if "answer_question()" in str(w.message)]
    if warned is None:
        assert said == []
    else:
        assert len(said) == 1 and said[0].filename == __file__
        assert __import__("re").search(warned, str(said[0].message))
    for example in outcome.examples_used:
        assert example["code"] in llm.prompts[0]
