"""The agent loop's transcript and trace, and the session's look-ups, over the demo model."""

import pytest

import nlq_demo_world
from morvik_duckdb.nlq.agent import (_PROTOCOL, AgentError, AgentSession, _parse,
                                     answer_question_agentic, find_skills_dir)

SEP = "\n\n---\n\n"
FENCE = "`" * 3
NO_COMMAND = ("No command found. Reply with one of SCHEMA, SKILLS, READ, DESCRIBE, SAMPLE, TRY "
              "or ANSWER on its own line.")
DIGEST = "Concepts in this model (use DESCRIBE for one's properties):\nCity, Company, Person"


class Scripted:
    def __init__(self, *replies):
        self.replies = list(replies)
        self.prompts = []

    def __call__(self, prompt):
        self.prompts.append(prompt)
        return self.replies.pop(0)


@pytest.fixture
def session(demo, tmp_path):
    skills = tmp_path / "skills"
    (skills / "vesk-morvik-querying").mkdir(parents=True)
    (skills / "vesk-morvik-querying" / "SKILL.md").write_text("How to query.\r\nUse where.", encoding="utf-8")
    (skills / "notes").mkdir()
    (skills / "plain").write_text("not a skill")
    return AgentSession(demo[0], skills_dir=str(skills), rebuild_model_fn=nlq_demo_world.rebuild)


def test_first_prompt(session):
    llm = Scripted("ANSWER\nresult = select(Person.name).to_dict()")
    answer_question_agentic("Who?", llm, session)
    assert llm.prompts[0] == SEP.join([
        _PROTOCOL, "Reference available: READ vesk-morvik-querying", DIGEST, "Question: Who?"])


def test_a_full_conversation(session):
    llm = Scripted(
        "I will look first.\n  DESCRIBE Person\nSAMPLE Person",
        "DESCRIBE Person",
        "READ morvik-querying",
        "TRY\n" + FENCE + "python\np = Person.ref()\nresult = where(p.salary > 1).select(p.name).to_dict()\n" + FENCE,
        "what now",
        "ANSWER p = Person.ref(); result = where(p.age > 50).select(p.name).to_dict()",
    )
    outcome = answer_question_agentic("Who is over fifty?", llm, session)
    assert outcome.result == [{"name": "Dmitri"}] and outcome.steps == 6
    assert [entry["command"] for entry in outcome.trace] == [
        "DESCRIBE Person", "DESCRIBE Person", "READ morvik-querying", "TRY", None, "ANSWER"]
    assert outcome.skills_read == ["vesk-morvik-querying", "morvik-querying"]
    described = session.describe_concept("Person")
    last = llm.prompts[-1].split(SEP)
    assert last[4] == "DESCRIBE Person\n\n" + described
    assert last[5] == ("You already ran `DESCRIBE Person`. It said:\n\n" + described
                       + "\n\nIssue a *different* command.")
    assert last[6] == "READ morvik-querying\n\nHow to query.\nUse where."
    assert last[7].startswith("TRY\np = Person.ref()\nresult = where(p.salary > 1)")
    assert "\n\nThat failed: AttributeError: Person has no property 'salary'" in last[7]
    assert last[8] == "what now\n\n" + NO_COMMAND
    assert outcome.trace[-1]["observation"] == "1 row(s)"


def test_second_repeat_gets_the_longer_nudge_and_try_reports_rows(session):
    llm = Scripted("SCHEMA", "SCHEMA", "TRY result = select(Person.name).to_dict()", "SCHEMA", "SKILLS")
    with pytest.raises(AgentError) as caught:
        answer_question_agentic("q", llm, session, max_steps=5, observation_limit=10)
    assert str(caught.value) == "no answer after 5 steps" and caught.value.steps == 5
    assert caught.value.last_code == "result = select(Person.name).to_dict()"
    parts = llm.prompts[-1].split(SEP)
    assert parts[4] == "SCHEMA\n\n" + session.schema_text[:10]
    assert parts[5].endswith("Issue a *different* command.")
    assert parts[6] == ("TRY\nresult = select(Person.name).to_dict()\n\nThat ran and returned 6 row(s). "
                        "Re-issue it as ANSWER if it answers the question.")
    assert parts[7].endswith(" You have enough to answer: write ANSWER followed by Morvik that binds "
                             "`result` and ends in .to_dict().")


def test_answer_without_code_and_zero_steps(session):
    llm = Scripted("ANSWER")
    with pytest.raises(AgentError):
        answer_question_agentic("q", llm, session, max_steps=1)
    with pytest.raises(AgentError, match="no answer after 0 steps"):
        answer_question_agentic("q", Scripted(), session, max_steps=0)


def test_refused_answer_is_explained(session):
    llm = Scripted("ANSWER\nimport os", "ANSWER\nresult = select(City.name).to_dict()")
    outcome = answer_question_agentic("q", llm, session, seed_skill=None)
    assert outcome.trace[0]["observation"] == "That failed: SandboxViolation: Import is not allowed at line 1"
    assert len(llm.prompts[0].split(SEP)) == 3 and outcome.skills_read == []


@pytest.mark.parametrize("reply, parsed", [
    ("DESCRIBE A\nSAMPLE B", ("DESCRIBE", "A", "SAMPLE B")),
    ("narration\n   SCHEMA", ("SCHEMA", "", "")),
    ("schema", (None, "", "")),
    ("SCHEMATA", (None, "", "")),
    ("ANSWER\nprose\n" + FENCE + "python\nx = 1\n" + FENCE, ("ANSWER", "", "x = 1")),
])
def test_parse(reply, parsed):
    assert _parse(reply) == parsed


def test_read_of_a_concept_describes_it(session):
    llm = Scripted("READ City", "ANSWER result = select(City.name).to_dict()")
    outcome = answer_question_agentic("q", llm, session)
    assert outcome.trace[0]["observation"].startswith(
        "City is a concept, not a skill -- describing it:\n\nConcept City\n    City.id")
    assert outcome.skills_read == ["vesk-morvik-querying"]


def test_session_lookups(session):
    assert session.list_skills() == ["vesk-morvik-querying"]
    assert session.read_skill("nothing") == "no such skill 'nothing'. Available: vesk-morvik-querying"
    assert session.describe_concept("person") == session.describe_concept("Person")
    assert session.describe_concept("Persn").startswith("Concept Person\n")
    assert session.describe_concept("Zzz") == "no concept named 'Zzz'. This model has: City, Company, Person"
    assert session.sample_rows("City", 0) == "id | name | lon | lat\n1 | Lisbon | -9.14 | 38.72"
    assert session.sample_rows("Nope") == "no concept named 'Nope'"
    assert session.concept_digest() == DIGEST


def test_skills_come_only_from_an_explicit_setting(demo, tmp_path, monkeypatch):
    (tmp_path / "skills" / "x").mkdir(parents=True)
    (tmp_path / "skills" / "x" / "SKILL.md").write_text("planted")
    monkeypatch.setenv("VESK_SKILLS_DIR", str(tmp_path / "skills"))
    monkeypatch.chdir(tmp_path)
    assert find_skills_dir() is None
    session = AgentSession(demo[0], in_process=True)
    assert session.list_skills() == []
    assert session.read_skill("x") == "(no skills directory available on this installation)"
    assert AgentSession(demo[0], skills_dir="", in_process=True).list_skills() == []


def test_a_session_without_a_rebuild_function_runs_isolated_from_the_declarations(demo):
    session = AgentSession(demo[0])
    rows = session.run("p = Person.ref()\nresult = where(p.age > 50).select(p.name).to_dict()",
                       timeout_seconds=60)
    assert rows == [{"name": "Dmitri"}]


def test_a_session_with_a_database_path_and_no_rebuild_function_is_refused(demo):
    with pytest.raises(ValueError, match="db_path names the database file that rebuild_model_fn"):
        AgentSession(demo[0], db_path=demo[1])
