"""The agent front end: the language model looks things up, tries code, then answers.

Each turn the model gets the command protocol, the concept names, the question and a
log of what it did so far, and replies with one command; the session carries it out.
Trial and answer code runs through `execute_morvik_code`, with the same validation as
the question pipeline.
"""

import difflib
import os
import re
from dataclasses import dataclass, field
from typing import Any, Optional

from .error_translation import translate_error
from .sandbox import (check_isolation_source, execute_morvik_code, execute_morvik_code_isolated,
                      warm_isolated_worker)
from .schema import serialize_model_schema
from ..sql.model_session import concepts_of, session_of

__all__ = ["AgentSession", "AgentResult", "AgentError", "answer_question_agentic"]

_PREFERRED_SKILL = "vesk-morvik-querying"
_FENCE = "`" * 3
_DIRECTIVE_RE = re.compile(
    r"^\s*(SCHEMA|SKILLS|READ|DESCRIBE|SAMPLE|TRY|ANSWER)\b[ \t]*(.*)$", re.MULTILINE)
_FENCE_RE = re.compile(_FENCE + r"(?:python)?\s*\n(.*?)" + _FENCE, re.DOTALL)

_PROTOCOL = (
    "You answer questions by issuing one command per turn and reading the result.\n"
    "\n"
    "Commands:\n"
    "  SCHEMA                    the full schema, every concept and property\n"
    "  SKILLS                    list the reference documents available\n"
    "  READ <skill-name>         read one, e.g. READ vesk-morvik-querying\n"
    "  DESCRIBE <Concept>        the real properties of one concept in this model\n"
    "  SAMPLE <Concept> [n]      a few real rows, to see actual values\n"
    "  TRY <code>                run candidate Morvik and see rows or the error\n"
    "  ANSWER <code>             finish: this code is the answer\n"
    "\n"
    "Write the command on its own line, first thing, with nothing before it. Code for\n"
    "TRY and ANSWER follows on the lines after the command word.\n"
    "\n"
    "Look things up rather than guessing. A property you have not seen in DESCRIBE\n"
    "output probably does not exist. When you are confident, ANSWER.\n"
)

_NO_COMMAND = ("No command found. Reply with one of SCHEMA, SKILLS, READ, DESCRIBE, SAMPLE, "
               "TRY or ANSWER on its own line.")


def find_skills_dir(start=None):
    """The skills directory: the "skills" folder beside `start` when given, else the package's.

    Only an explicit location or the package's own folder is used: no environment
    variable and no walk up the directory tree, so a file planted in a parent folder
    cannot become part of the prompt.
    """
    if start:
        base = os.path.dirname(os.path.abspath(start))
    else:
        base = os.path.dirname(os.path.abspath(__file__))
    candidate = os.path.join(base, "skills")
    return candidate if os.path.isdir(candidate) else None


def _concept_index(model):
    return concepts_of(model) or {}


class AgentSession:
    """One model, its graphs and skills, and the caches the agent loop works with."""

    def __init__(self, model, graphs: Optional[dict] = None, skills_dir: Optional[str] = None,
                 rebuild_model_fn=None, db_path: Optional[str] = None, rebuild_graphs_fn=None,
                 in_process: bool = False):
        """Trial and answer code runs in an isolated child process over a private copy of the
        model's database, where the model is rebuilt from its declarations, or with
        `rebuild_model_fn` (over a copy of `db_path` when given), and the graphs with
        `rebuild_graphs_fn`; `in_process=True` runs it in this process, for trusted code only.
        """
        self.model = model
        self.graphs = graphs
        self.in_process = in_process
        self.rebuild_model_fn = rebuild_model_fn
        self.rebuild_graphs_fn = rebuild_graphs_fn
        self.db_path = db_path
        if not in_process:
            check_isolation_source(model, db_path, rebuild_model_fn)
            warm_isolated_worker()
        self.skills_dir = skills_dir if skills_dir is not None else find_skills_dir()
        self._schema_text = None
        self._skills = {}

    @property
    def schema_text(self):
        if self._schema_text is None:
            self._schema_text = serialize_model_schema(self.model, graphs=self.graphs)
        return self._schema_text

    def refresh(self):
        self._schema_text = None

    def concept_digest(self):
        return ("Concepts in this model (use DESCRIBE for one's properties):\n"
                + ", ".join(sorted(_concept_index(self.model))))

    def list_skills(self):
        if not self.skills_dir:
            return []
        return sorted(entry for entry in os.listdir(self.skills_dir)
                      if os.path.isfile(os.path.join(self.skills_dir, entry, "SKILL.md")))

    def read_skill(self, name):
        if not self.skills_dir:
            return "(no skills directory available on this installation)"
        if name in self._skills:
            return self._skills[name]
        available = self.list_skills()
        match = next((candidate for candidate in available
                      if candidate == name or candidate == "vesk-" + name or name in candidate),
                     None)
        if match is None:
            return "no such skill " + repr(name) + ". Available: " + ", ".join(available)
        with open(os.path.join(self.skills_dir, match, "SKILL.md"), encoding="utf-8") as handle:
            body = handle.read()
        self._skills[match] = body
        return body

    def describe_concept(self, name):
        index = _concept_index(self.model)
        if name not in index:
            lowered = [key for key in index if key.lower() == name.lower()]
            close = lowered or difflib.get_close_matches(name, list(index), n=1, cutoff=0.6)
            if not close:
                return ("no concept named " + repr(name) + ". This model has: "
                        + ", ".join(sorted(index)))
            name = close[0]
        concept = index[name]
        lines = ["Concept " + name]
        for member in getattr(concept, "properties", None) or {}:
            lines.append("    " + name + "." + member)
        return "\n".join(lines)

    def sample_rows(self, name, limit=3):
        from ..sql.quoting import quote_identifier

        index = _concept_index(self.model)
        if name not in index:
            return "no concept named " + repr(name)
        table = getattr(index[name], "table_name", None) or name.lower()
        count = max(1, min(int(limit), 10))
        try:
            cursor = session_of(self.model).database.con.execute(
                "SELECT * FROM " + quote_identifier(table) + " LIMIT " + str(count))
            columns = [column[0] for column in cursor.description]
            rows = cursor.fetchall()
        except Exception as error:
            first = (str(error).splitlines() or [""])[0]
            return "could not read " + table + ": " + first[:160]
        if not rows:
            return table + " is empty"
        lines = [" | ".join(columns)]
        for row in rows:
            lines.append(" | ".join("NULL" if value is None else str(value)[:28] for value in row))
        return "\n".join(lines)

    def run(self, code, timeout_seconds: Optional[int] = None):
        keywords = {} if timeout_seconds is None else {"timeout_seconds": timeout_seconds}
        if self.in_process:
            return execute_morvik_code(self.model, code, graphs=self.graphs, **keywords)
        return execute_morvik_code_isolated(self.db_path, self.rebuild_model_fn, code,
                                            rebuild_graphs_fn=self.rebuild_graphs_fn,
                                            model=self.model, **keywords)


@dataclass
class AgentResult:
    question: str = None
    code: str = None
    result: Any = None
    steps: int = None
    trace: list = field(default_factory=list)
    skills_read: list = field(default_factory=list)


class AgentError(Exception):
    """No turn produced an answer that ran."""

    def __init__(self, message, last_code="", last_error="", steps=0):
        super().__init__(message)
        self.last_code = last_code
        self.last_error = last_error
        self.steps = steps


def _parse(reply):
    match = _DIRECTIVE_RE.search(reply)
    if not match:
        return None, "", ""
    verb, argument = match.group(1), match.group(2).strip()
    body = reply[match.end():]
    fence = _FENCE_RE.search(body)
    if fence:
        body = fence.group(1)
    return verb, argument, body.strip()


def _lookup(session, verb, argument, skills_read, observation_limit):
    if verb == "SCHEMA":
        return session.schema_text
    if verb == "SKILLS":
        return ", ".join(session.list_skills()) or "(none available here)"
    if verb == "READ":
        if argument and argument in _concept_index(session.model):
            return (argument + " is a concept, not a skill -- describing it:\n\n"
                    + session.describe_concept(argument))
        text = session.read_skill(argument)[:observation_limit]
        if argument and session.skills_dir:
            skills_read.append(argument)
        return text
    if verb == "DESCRIBE":
        return session.describe_concept(argument)
    words = argument.split()
    name = words[0] if words else ""
    count = int(words[1]) if len(words) >= 2 and words[1].isdigit() else 3
    return session.sample_rows(name, count)


def answer_question_agentic(question, generate_fn, session, max_steps=8, observation_limit=4000,
                            seed_skill=_PREFERRED_SKILL):
    """Let the language model look things up and try code, for at most `max_steps` turns."""
    transcript = [_PROTOCOL, session.concept_digest(), "Question: " + question]
    if seed_skill:
        transcript.insert(1, "Reference available: READ " + seed_skill)
    skills_read = [seed_skill] if seed_skill and session.skills_dir else []
    seen = {}
    repeats = 0
    trace = []
    last_code = last_error = ""
    for step in range(max_steps):
        reply = generate_fn("\n\n---\n\n".join(transcript))
        verb, argument, body = _parse(reply)
        if verb is None:
            trace.append({"step": step, "command": None, "observation": _NO_COMMAND})
            transcript.append(reply.strip()[:400] + "\n\n" + _NO_COMMAND)
            continue
        key = (verb + " " + argument).strip()
        if verb not in ("TRY", "ANSWER"):
            if key in seen:
                repeats += 1
                nudge = ("You already ran `" + key + "`. It said:\n\n" + seen[key]
                         + "\n\nIssue a *different* command.")
                if repeats >= 2:
                    nudge += (" You have enough to answer: write ANSWER followed by Morvik that "
                              "binds `result` and ends in .to_dict().")
                trace.append({"step": step, "command": key, "observation": "(repeat)"})
                transcript.append(nudge)
                continue
            observation = _lookup(session, verb, argument, skills_read,
                                  observation_limit)[:observation_limit]
            seen[key] = observation
            trace.append({"step": step, "command": key, "observation": observation})
            transcript.append(key + "\n\n" + observation)
            continue
        code = body or argument
        if not code.strip():
            missing = (verb + " needs the Morvik on the lines after it. Write the command, then "
                       "the code, ending in `result = <query>.to_dict()`.")
            trace.append({"step": step, "command": verb, "observation": missing})
            transcript.append(verb + "\n\n" + missing)
            continue
        last_code = code
        try:
            rows = session.run(code)
        except Exception as error:
            last_error = translate_error(error, session.model)
            observation = "That failed: " + last_error
            trace.append({"step": step, "command": verb, "code": code, "observation": observation})
            transcript.append(verb + "\n" + code + "\n\n" + observation)
            continue
        count = len(rows) if isinstance(rows, list) else 1
        trace.append({"step": step, "command": verb, "code": code,
                      "observation": str(count) + " row(s)"})
        if verb == "ANSWER":
            return AgentResult(question=question, code=code, result=rows, steps=step + 1,
                               trace=trace, skills_read=skills_read)
        transcript.append("TRY\n" + code + "\n\nThat ran and returned " + str(count)
                          + " row(s). Re-issue it as ANSWER if it answers the question.")
    raise AgentError("no answer after " + str(max_steps) + " steps", last_code=last_code,
                     last_error=last_error, steps=max_steps)
