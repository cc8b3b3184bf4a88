"""The question-answering pipeline: prompt, generate, extract, validate, run, retry."""

import re
import warnings
from dataclasses import dataclass, field
from typing import Any

from .corpus import select_few_shot_examples
from .error_translation import translate_error
from .sandbox import (SandboxExecutionError, SandboxViolation, execute_morvik_code,
                      check_isolation_source, execute_morvik_code_isolated,
                      isolation_unavailable, warm_isolated_worker)
from .schema import serialize_model_schema
from ..sql.model_session import session_of

_FENCE = "`" * 3

_SYSTEM_INSTRUCTIONS = (
    "You translate a natural-language question into Morvik query code that answers it, against "
    "the exact schema given below.\n\nRules for the code you write:\n- Do not write any `import` "
    "statement. Every name you need -- every Concept listed below, plus the query-building "
    "functions used in the examples (select, where, count, sum, per, top, desc, asc, and so on) "
    "-- is already defined; using an import will cause your answer to be rejected.\n- Reference "
    "concepts and their properties/relationships exactly as named in the schema (e.g. "
    "`Nation.name`, `Customer.nation`) -- do not invent names that aren't listed.\n- This is "
    "read-only: never call `.define(`, `.require(`, `.new(`, or anything that would create or "
    "modify data. You are answering a question about existing data, not changing it.\n- End "
    "your code by assigning the final, materialized answer to a variable named `result`, "
    "calling `.to_dict()` on your query's last step (e.g. `result = "
    "select(...).where(...).to_dict()`). A query object on its own, with nothing assigned to "
    "`result`, will not produce an answer.\n- Output only the code, nothing else.\n"
)

_CODE_FENCE_RE = re.compile(_FENCE + r"(?:python)?\s*\n(.*?)" + _FENCE, re.DOTALL)

_EXAMPLES_NOTE = (
    "(These show the query-building style and the .to_dict()/.to_df() materialization step. "
    "They still contain their own `import` statements from vesk's benchmark suite -- do not "
    "copy those; every name is already in scope for you.)\n"
)

_HISTORY_NOTE = (
    "(Each of your own previous questions in this same conversation, and the code that "
    'answered it. A follow-up like "now show only the top 3" refers back to the most recent '
    "of these -- reuse its query shape rather than starting over.)\n"
)

_REJECTED_PREFIX = "Rejected by the safety validator (this code will never be allowed to run): "


def _example_block(entry):
    return ("\nQuestion: " + str(entry["question"]) + "\n" + _FENCE + "python\n"
            + str(entry["code"]) + "\n" + _FENCE + "\n")


def build_prompt(question, schema_text, examples, history=None):
    """The first prompt: instructions, schema, examples, prior turns, the question."""
    parts = [_SYSTEM_INSTRUCTIONS, "\n# Schema\n", schema_text]
    if examples:
        parts += ["\n# Example question/code pairs from this domain\n", _EXAMPLES_NOTE]
        parts += [_example_block(example) for example in examples]
    if history:
        parts += ["\n# Prior turns in this conversation\n", _HISTORY_NOTE]
        parts += [_example_block(turn) for turn in history]
    parts += ["\n# Your question\n\n", str(question), "\n\n# Your code\n"]
    return "".join(parts)


def build_retry_prompt(original_prompt, previous_code, error):
    """The first prompt again, with the one previous attempt and why it failed."""
    return (str(original_prompt) + "\n# Your previous attempt\n" + _FENCE + "python\n"
            + str(previous_code) + "\n" + _FENCE + "\n\n# That attempt failed\n" + str(error)
            + "\n\nWrite a corrected version. Output only the corrected code.\n")


def _extract_code(text):
    match = _CODE_FENCE_RE.search(text)
    return (match.group(1) if match else text).strip()


@dataclass
class NLQResult:
    question: str
    code: str
    result: Any
    attempts: int
    examples_used: list = field(default_factory=list)


class NLQGenerationError(Exception):
    """No attempt produced code that passed validation and ran."""

    def __init__(self, message, last_code="", last_error=""):
        super().__init__(message)
        self.last_code = last_code
        self.last_error = last_error


def _warn_of_examples_passed_over(corpus, suites, k_examples, examples):
    """Say when the prompt holds fewer examples than asked for although the corpus had more: the
    selector leaves out every example whose code names none of the model's concepts."""
    candidates = sum(len(entries) for suite, entries in corpus.items()
                     if not suite.startswith("_") and (suites is None or suite in suites))
    wanted = min(k_examples, candidates)
    if len(examples) >= wanted:
        return
    warnings.warn(
        "answer_question(): " + str(len(examples)) + " of the " + str(wanted) + " corpus examples asked for"
        " went into the prompt (examples_used holds them): an example whose code names none of this"
        " model's concepts is left out, so as not to teach names the model lacks"
        + (", and the prompt shows the schema alone" if not examples else "")
        + " -- give a corpus written against this model's concepts, or restrict it with suites=[...].",
        UserWarning, stacklevel=3,
    )


def answer_question(model, question, generate_fn, corpus=None, base_dir=None, k_examples=6,
                    suites=None, retrieval_method="lexical", embedding_model="all-MiniLM-L6-v2",
                    max_retries=2, timeout_seconds=None, db_path=None, rebuild_model_fn=None,
                    graphs=None, rebuild_graphs_fn=None, history=None, retrieval_question=None,
                    schema_fn=None, prompt_fn=None, in_process=False):
    """Answer `question` against `model` with code written by `generate_fn`.

    The generated code runs in a confined child process over a private copy of the model's
    database (on a file or in memory), where the model is rebuilt from its own declarations;
    `rebuild_model_fn` (a module-level function: connection -> Model) builds it instead, for a
    model that needs code of its own, over a copy of `db_path` when that is given.
    `in_process=True` runs it in this process instead: for trusted code only, since there the
    static check is the only guard. Of the `corpus`, the `k_examples` entries nearest the question
    go into the prompt, leaving out every entry whose code names none of the model's concepts (a
    `UserWarning` says when fewer than asked for were used; `examples_used` holds those that were).
    Returns an `NLQResult`; raises `NLQGenerationError` when
    every attempt failed or the code cannot be run isolated on this machine, and `ValueError`,
    before the language model is asked, when `db_path` comes without `rebuild_model_fn` or the
    model's declarations cannot be carried to the child.
    """
    if schema_fn:
        schema_text = schema_fn(model, graphs=graphs)
    else:
        schema_text = serialize_model_schema(model, graphs=graphs)
    examples = []
    if corpus:
        examples = select_few_shot_examples(
            corpus, base_dir,
            question=retrieval_question if retrieval_question is not None else question,
            k=k_examples, suites=suites, method=retrieval_method,
            embedding_model=embedding_model, known_concepts=session_of(model).schema.concepts.keys())
        _warn_of_examples_passed_over(corpus, suites, k_examples, examples)
    if prompt_fn:
        prompt = prompt_fn(question, schema_text, examples, history=history)
    else:
        prompt = build_prompt(question, schema_text, examples, history=history)
    isolated = not in_process
    if isolated:
        check_isolation_source(model, db_path, rebuild_model_fn)
        reason = isolation_unavailable()
        if reason is not None:
            raise NLQGenerationError("generated code was not run: " + reason)
        warm_isolated_worker()
    code = ""
    last_error = ""
    for attempt in range(max_retries + 1):
        request = prompt if attempt == 0 else build_retry_prompt(prompt, code, last_error)
        try:
            code = _extract_code(generate_fn(request))
            keywords = {} if timeout_seconds is None else {"timeout_seconds": timeout_seconds}
            if isolated:
                if rebuild_graphs_fn is not None:
                    keywords["rebuild_graphs_fn"] = rebuild_graphs_fn
                result = execute_morvik_code_isolated(db_path, rebuild_model_fn, code, model=model,
                                                      **keywords)
            else:
                result = execute_morvik_code(model, code, graphs=graphs, **keywords)
            return NLQResult(question, code, result, attempt + 1, examples)
        except SandboxViolation as error:
            last_error = _REJECTED_PREFIX + str(error)
        except SandboxExecutionError as error:
            last_error = translate_error(error, model)
        except Exception as error:
            last_error = translate_error(error, model)
    raise NLQGenerationError(
        "Could not produce a valid, executable query for " + str(max_retries + 1)
        + " attempt(s). Last error: " + last_error, last_code=code, last_error=last_error)
