"""The library's own refusals of what a user wrote or asked for, one class per kind of mistake.

Each class is a `MorvikError` and also the builtin error the call raised before the class
existed, so `except ValueError` (or `TypeError`, `RuntimeError`, `KeyError`,
`NotImplementedError`) written against the library keeps catching it; the message is the one it
was. Pick the class by what the user has to change:

- `DeclarationError`: a concept, property, relationship, constraint or type declared in a way the
  model cannot hold (a reserved or clashing name, a reading that does not parse, a storage that
  cannot carry the rows a table already has).
- `QueryShapeError`: a query, expression or path written in a form the library refuses (an
  aggregate of the wrong column, a filter that is no condition, set operations of different
  widths, parameters that do not match).
- `OptionError`: an option or argument whose value is not one the call takes (an unknown
  metric, solver, mode or method; a number out of its range; a combination of options).
- `LoadError`: facts or rows that a `define(...)`, a data input or a bulk load would write,
  refused before anything is written (a look-up that matches no row or several, a value of
  the wrong kind for its field, ends that do not fit the relation).
- `RuleError`: a rule, requirement or procedure the library cannot evaluate as written, or one
  the data breaks (a violated requirement, values outside a semiring's range).
- `ReasonerInputError`: what a reasoner is given to learn from or to solve does not fit it (no
  labelled rows, a key it cannot number, a variable declared twice, a problem with two
  objectives).
- `CallOrderError`: a call made before the one it needs (read the solve's results before
  solving, a `break_if` outside a loop, no active model).
- `ArgumentTypeError`: a call given a value of a kind it does not take (a bare string where an
  expression goes, a non-integer count, a concept where a property goes).
- `NotSupportedError`: a form the library recognises but does not handle yet.
- `StateError`: a call that cannot run in the state the process or the object is in (an engine
  or an optional package missing, an estimator not fitted yet, rules not set up).
- `EvaluationError`: work that the call started and could not finish (a loop that did not
  converge, rules whose evaluation failed, a solution that could not be written back).
- `NotFoundError`: a name looked up that the model does not have.

Internal checks of the library's own invariants keep the builtin classes: they are no user's
mistake. This module imports nothing, so that every layer can raise its classes and importing
the package still loads no database driver.
"""

__all__ = [
    "MorvikError",
    "DeclarationError",
    "QueryShapeError",
    "OptionError",
    "LoadError",
    "RuleError",
    "ReasonerInputError",
    "CallOrderError",
    "ArgumentTypeError",
    "NotSupportedError",
    "StateError",
    "EvaluationError",
    "NotFoundError",
    "REFUSAL_CLASSES",
]


class MorvikError(Exception):
    """The base of every error the package raises as a class of its own."""


class DeclarationError(MorvikError, ValueError):
    """A declaration the model cannot hold: fix the concept, property, relationship or constraint."""


class QueryShapeError(MorvikError, ValueError):
    """A query or expression written in a form the library refuses: write it the way the message says."""


class OptionError(MorvikError, ValueError):
    """An option or argument value the call does not take: pass one of the values the message names."""


class LoadError(MorvikError, ValueError):
    """Facts or rows a define or a load would write, refused before anything was written."""


class RuleError(MorvikError, ValueError):
    """A rule, requirement or procedure that cannot be evaluated as written, or one the data breaks."""


class ReasonerInputError(MorvikError, ValueError):
    """What a reasoner was given to learn from or to solve does not fit it."""


class CallOrderError(MorvikError, ValueError):
    """A call made before the call it needs: make that call first."""


class ArgumentTypeError(MorvikError, TypeError):
    """A call given a value of a kind it does not take."""


class NotSupportedError(MorvikError, NotImplementedError):
    """A form the library recognises but does not handle yet: the message names a way around it."""


class StateError(MorvikError, RuntimeError):
    """A call that cannot run in the state the process or the object is in."""


class EvaluationError(MorvikError, RuntimeError):
    """Work the call started and could not finish: the message says what failed."""


class NotFoundError(MorvikError, KeyError):
    """A name looked up that the model does not have."""


# (class, builtin it stands for) of each refusal, in the order above.
REFUSAL_CLASSES = (
    (DeclarationError, ValueError),
    (QueryShapeError, ValueError),
    (OptionError, ValueError),
    (LoadError, ValueError),
    (RuleError, ValueError),
    (ReasonerInputError, ValueError),
    (CallOrderError, ValueError),
    (ArgumentTypeError, TypeError),
    (NotSupportedError, NotImplementedError),
    (StateError, RuntimeError),
    (EvaluationError, RuntimeError),
    (NotFoundError, KeyError),
)
