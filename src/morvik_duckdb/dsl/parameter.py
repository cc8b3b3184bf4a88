import re

from .expression import BaseExpression
from ..sql.refusals import ArgumentTypeError, QueryShapeError

_VALID_PARAMETER_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class Parameter(BaseExpression, fields=("name",)):
    """A named placeholder for a value supplied when the query runs."""

    @classmethod
    def _clone_shell(cls, source):
        return cls(source.name)

    def __init__(self, name):
        is_text = isinstance(name, str)
        if not is_text or not _VALID_PARAMETER_NAME.fullmatch(name):
            message = (
                "Parameter(" + repr(name) + ") is not a valid parameter name -- must start with a "
                "letter or underscore and contain only letters, digits, and underscores, matching "
                "DuckDB's own named-parameter syntax ($name)."
            )
            raise QueryShapeError(message) if is_text else ArgumentTypeError(message)
        self.name = name

    def __repr__(self):
        return "Parameter(" + str(self.name) + ")"
