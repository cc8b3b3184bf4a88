"""Stand-ins that several groups of library tests share.

`RecordingCon` keeps every statement it is given and answers each with an
empty result; `SchemaDirtyingConcepts` is a concept map that marks its model's
schema dirty on every write, as the model's own map does.
"""


class _EmptyResult:
    def fetchall(self):
        return []


class RecordingCon:
    def __init__(self):
        self.statements = []

    def execute(self, sql, params=None):
        self.statements.append((sql, list(params or [])))
        return _EmptyResult()


class SchemaDirtyingConcepts(dict):
    """A concept map whose every write marks the model's schema dirty, as the model's does."""

    def __init__(self, model):
        super().__init__()
        self._model = model

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self._model._schema_dirty = True
