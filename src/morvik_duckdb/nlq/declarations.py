"""A model's declarations, carried to the isolated child so that it rebuilds the model itself.

The parent packs what the model declares, its concepts (with their identities, properties and
relationships), its requirements and its views, as one pickle in which the model and its
connection stand in by name; the child unpacks it onto a new `Model` over its private copy of
the database. The pickle travels one way only, from the trusted parent to the child before any
generated code runs there; the child's answer comes back as JSON.

Rules do not travel: the parent settles them before it copies the database, so their rows are
in the copy, and the child's copy is read-only, so nothing could change what they derive.
"""

import base64
import io
import pickle

import duckdb

from ..model.model import Model
from ..proxy.proxy import ConnectionProxy
from ..sql.model_session import session_of
from ..sql.refusals import OptionError

_MODEL = "model"
_CONNECTION = "connection"

_CANNOT_PACK = (
    "the isolated child rebuilds the model from its declarations, and this model holds "
    "something that cannot be carried to another process ({error}). Pass rebuild_model_fn "
    "(a module-level function: connection -> Model) that builds the model over a connection, "
    "or, only for code you trust, in_process=True")


class _DeclarationPickler(pickle.Pickler):
    def persistent_id(self, obj):
        if isinstance(obj, Model):
            return _MODEL
        if isinstance(obj, (ConnectionProxy, duckdb.DuckDBPyConnection)):
            return _CONNECTION
        return None


class _DeclarationUnpickler(pickle.Unpickler):
    def __init__(self, stream, model):
        super().__init__(stream)
        self._model = model

    def persistent_load(self, pid):
        if pid == _MODEL:
            return self._model
        if pid == _CONNECTION:
            return session_of(self._model).database.con
        raise pickle.UnpicklingError("unknown reference " + repr(pid))


def pack_declarations(model):
    """The model's name and declarations as text for the child's request.

    Raises `ValueError` naming the fix when some declaration cannot be carried.
    """
    state = {
        "name": model.name,
        "concepts": list(session_of(model).schema.concepts.items()),
        "requirements": list(session_of(model).requirements.registered),
        "views": dict(session_of(model).schema.views),
    }
    stream = io.BytesIO()
    try:
        _DeclarationPickler(stream, protocol=pickle.HIGHEST_PROTOCOL).dump(state)
    except (pickle.PicklingError, TypeError, AttributeError, RecursionError) as error:
        raise OptionError(_CANNOT_PACK.format(error=type(error).__name__ + ": " + str(error))) \
            from None
    return base64.b64encode(stream.getvalue()).decode("ascii")


def rebuild_from_declarations(connection, packed):
    """A `Model` over `connection` holding the declarations `pack_declarations` packed."""
    raw = base64.b64decode(packed.encode("ascii"))
    model = Model("model", connection=connection)
    state = _DeclarationUnpickler(io.BytesIO(raw), model).load()
    model.name = state["name"]
    for concept_name, concept in state["concepts"]:
        session_of(model).schema.concepts[concept_name] = concept
    session_of(model).requirements.registered.extend(state["requirements"])
    for view_name, sql in state["views"].items():
        session_of(model).schema.views[view_name] = sql
    # Everything the engine knows of the concepts is registered again before the first query.
    session_of(model).schema.dirty = True
    return model
