"""The `ask` command line: one question, one answer on standard output."""

import argparse
import contextlib
import importlib
import json
import re
import sys

from .corpus import load_corpus
from .pipeline import NLQGenerationError, answer_question
from ..sql.refusals import OptionError


def build_arg_parser():
    parser = argparse.ArgumentParser(
        prog="python -m morvik_duckdb.nlq",
        description="Answer a natural-language question against a vesk Model.")
    commands = parser.add_subparsers(dest="command", required=True)
    ask = commands.add_parser("ask", help="Answer a natural-language question.")
    ask.add_argument("question", help="The natural-language question to answer.")
    ask.add_argument("--model", required=True, metavar="MODULE:ATTR",
                     help="module:attribute resolving to your vesk Model instance.")
    ask.add_argument("--generate-fn", metavar="MODULE:ATTR", default=None,
                     help="module:attribute resolving to a custom str->str generate_fn. Defaults "
                     "to the built-in Anthropic adapter (reads ANTHROPIC_API_KEY from the "
                     "environment) if omitted.")
    ask.add_argument("--llm-model", default="claude-sonnet-5",
                     help="Model name for the built-in Anthropic adapter (ignored if "
                     "--generate-fn is given). Default: claude-sonnet-5.")
    ask.add_argument("--corpus", metavar="PATH", default=None,
                     help="Path to a few-shot corpus JSON file")
    ask.add_argument("--corpus-base-dir", metavar="PATH", default=None,
                     help="Directory each corpus entry's source path is relative to (required "
                     "if --corpus is given -- never guessed, since a wrong guess would silently "
                     "ground the prompt in the wrong files).")
    ask.add_argument("--suites", metavar="A,B,C", default=None,
                     help="Comma-separated corpus suites to restrict examples to, e.g. tpch,ldbc.")
    ask.add_argument("--k-examples", type=int, default=6,
                     help="Number of few-shot examples to include. Default: 6.")
    ask.add_argument("--retrieval-method", default="lexical", choices=["lexical", "embeddings"])
    ask.add_argument("--embedding-model", default="all-MiniLM-L6-v2",
                     help="Only used with --retrieval-method embeddings.")
    ask.add_argument("--max-retries", type=int, default=2,
                     help="Corrective retries after a failed attempt. Default: 2.")
    ask.add_argument("--timeout-seconds", type=float, default=None,
                     help="Execution timeout. Default: 30s in either mode (isolated: a hard kill "
                     "of the child process; --in-process: a best-effort signal-based alarm).")
    ask.add_argument("--db-path", metavar="PATH", default=None,
                     help="Path to a database file that --rebuild-model-fn builds the Model over "
                     "(the isolated child process reads a private copy of it). Requires "
                     "--rebuild-model-fn. Default: the Model's own database, on a file or in "
                     "memory.")
    ask.add_argument("--rebuild-model-fn", metavar="MODULE:ATTR", default=None,
                     help="module:attribute resolving to a rebuild_model_fn (a plain module-level "
                     "function: connection -> Model), with which the isolated child process "
                     "rebuilds the Model. Default: the child rebuilds it from the Model's own "
                     "declarations.")
    ask.add_argument("--in-process", action="store_true",
                     help="Run the generated code in this process instead of an isolated child. "
                     "Only for code you trust: in this process a static check is the only guard.")
    ask.add_argument("--graphs", metavar="MODULE:ATTR", default=None,
                     help="module:attribute resolving to an already-built {name: Graph} dict to "
                     "make available to generated code.")
    ask.add_argument("--rebuild-graphs-fn", metavar="MODULE:ATTR", default=None,
                     help="module:attribute resolving to a rebuild_graphs_fn (Model -> {name: "
                     "Graph}), used instead of --graphs when --db-path is also given (a Graph "
                     "built in this process can't be reused inside the isolated child process).")
    ask.add_argument("--format", default="json", choices=["json", "table"],
                     help="Output format for the result. Default: json.")
    ask.add_argument("--show-code", action="store_true",
                     help="Also print the generated Morvik code (to stderr) before the result.")
    return parser


def _resolve(spec):
    """The object a MODULE:ATTR spec names, imported from the interpreter's module path.

    The working directory is not added to the module path: a module there is found only
    when the interpreter already looks there (as `python -m` does).
    """
    if ":" not in spec:
        raise OptionError("expected 'module:attribute', got " + repr(spec))
    module_name, attribute = spec.rsplit(":", 1)
    try:
        module = importlib.import_module(module_name)
    except ImportError as error:
        raise OptionError("could not import module " + repr(module_name) + ": " + str(error)) \
            from error
    try:
        return getattr(module, attribute)
    except AttributeError as error:
        raise OptionError("module " + repr(module_name) + " has no attribute " + repr(attribute)) \
            from error


# Control characters but the line break and the tab: in text that generated code or a
# language model wrote, they would reach the terminal as its commands (escape sequences that
# retitle it, set its clipboard, move the cursor over earlier output, a carriage return).
_TERMINAL_CONTROLS = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def _shown(text):
    """`text` for a terminal: each control character written as its escape, such as \\x1b."""
    return _TERMINAL_CONTROLS.sub(lambda match: "\\x%02x" % ord(match.group()), str(text))


def _print_table(rows):
    if not rows:
        print("(no rows)")
        return
    keys = list(rows[0].keys())
    columns = [_shown(key) if isinstance(key, str) else key for key in keys]
    cells = [[_shown(row.get(key, "")) for key in keys] for row in rows]
    widths = [max([len(column)] + [len(line[i]) for line in cells])
              for i, column in enumerate(columns)]
    print("  ".join(column.ljust(width) for column, width in zip(columns, widths)))
    print("  ".join("-" * width for width in widths))
    for line in cells:
        print("  ".join(cell.ljust(width) for cell, width in zip(line, widths)))


def _error(message):
    print(_shown(message), file=sys.stderr)


def main(argv=None):
    """Answer the question and print the result alone on standard output, so that `--format json`
    parses: what the model's start-up, the generated code and the loaders print on the way (such
    as the "LOADED VESK FROM: ..." line) goes to standard error."""
    args = build_arg_parser().parse_args(argv)
    with contextlib.redirect_stdout(sys.stderr):
        status, outcome = _answer(args)
    if outcome is None:
        return status
    if args.format == "table":
        _print_table(outcome.result)
    else:
        print(json.dumps(outcome.result, indent=2, default=str))
    return 0


def _answer(args):
    """(exit status, outcome): the outcome of the question, or None with the status of the
    failure reported on standard error."""
    try:
        model = _resolve(args.model)
    except ValueError as error:
        _error("error: could not resolve --model " + repr(args.model) + ": " + str(error))
        return 2, None
    if args.generate_fn:
        try:
            generate_fn = _resolve(args.generate_fn)
        except ValueError as error:
            _error("error: could not resolve --generate-fn " + repr(args.generate_fn) + ": "
                   + str(error))
            return 2, None
    else:
        try:
            from .llm import anthropic_generate_fn

            generate_fn = anthropic_generate_fn(model=args.llm_model)
        except ImportError as error:
            _error("error: " + str(error))
            return 2, None
    corpus = None
    if args.corpus:
        if not args.corpus_base_dir:
            _error("error: --corpus-base-dir is required when --corpus is given")
            return 2, None
        corpus = load_corpus(args.corpus)
    suites = args.suites.split(",") if args.suites else None
    resolved = {}
    try:
        for name in ("rebuild_model_fn", "graphs", "rebuild_graphs_fn"):
            spec = getattr(args, name)
            resolved[name] = _resolve(spec) if spec else None
    except ValueError as error:
        _error("error: " + str(error))
        return 2, None
    if args.db_path and resolved["rebuild_model_fn"] is None:
        _error("error: --rebuild-model-fn is required when --db-path is given")
        return 2, None
    try:
        outcome = answer_question(
            model, args.question, generate_fn, corpus=corpus, base_dir=args.corpus_base_dir,
            k_examples=args.k_examples, suites=suites, retrieval_method=args.retrieval_method,
            embedding_model=args.embedding_model, max_retries=args.max_retries,
            timeout_seconds=args.timeout_seconds, db_path=args.db_path,
            rebuild_model_fn=resolved["rebuild_model_fn"], graphs=resolved["graphs"],
            rebuild_graphs_fn=resolved["rebuild_graphs_fn"], in_process=args.in_process)
    except ValueError as error:
        _error("error: " + str(error))
        return 2, None
    except NLQGenerationError as error:
        _error("error: " + str(error))
        if error.last_code:
            _error("--- last generated code ---")
            _error(error.last_code)
        return 1, None
    if args.show_code:
        _error("# attempts: " + str(outcome.attempts))
        _error(outcome.code)
    return 0, outcome
