"""Data inputs: a DataFrame (or Arrow table) or an existing table whose columns feed fact loading.

- `DataFrameWrapper`: rows held by the caller's frame and, under the wrapper's
  name, by a table or registered relation of the database.
- `DataColumnReference`: one column of a data input.
- `TableWrapper`: an existing database table, possibly schema-qualified; the
  entity loaders read its rows in place.
"""

from ..dsl.expression import BaseExpression
from ..dsl.upper_kinds import DataColumnKind, DataFrameKind
from ..schema.concept_schema import _statement_lock
from ..sql.names import claim_name, name_in_use
from ..sql.quoting import quote_identifier
from ..sql.model_session import session_of
from ..sql.refusals import LoadError, NotFoundError

__all__ = ["DataColumnReference", "DataFrameWrapper", "TableWrapper", "column_labels"]

# Names other subsystems probe on concepts, references and frame wrappers; a
# table wrapper answers them as absent instead of as columns.
_TABLE_WRAPPER_REFUSED = frozenset(
    {
        "concept", "partitions", "partition_by", "table_name", "is_concept_to_concept",
        "properties", "identify_by", "get_identity_scheme", "df",
    }
)


def column_labels(frame):
    """The column labels of a pandas DataFrame or an Arrow table, in order."""
    names = getattr(frame, "column_names", None)  # an Arrow table
    if names is not None:
        return list(names)
    return list(frame.columns)


# Generated names of copied frames and of their views: "df_<n>", numbered per model.
DF_PREFIX = "df_"
DF_COUNTER = "_df_counter"


def ref_view(model, source_name, alias=None):
    """Create the view `alias` (generated "df_<n>" when None) over `source_name`; returns the alias.

    A given alias may name an earlier view of this model's `ref`, which is
    made anew; any other existing table or view of that name is refused.
    """
    views = session_of(model).compiling.ref_views
    with _statement_lock(session_of(model).database.con):
        if alias is None:
            alias = claim_name(model, DF_PREFIX, DF_COUNTER)
        elif str(alias).lower() in views:
            session_of(model).database.con.execute("DROP VIEW IF EXISTS " + quote_identifier(alias)).fetchall()
        elif name_in_use(model, alias):
            raise LoadError(
                "DataFrameWrapper.ref(): the alias '" + str(alias) + "' names an existing table or view "
                "of the database, which ref() never replaces; pass another alias, or none for a "
                "generated one."
            )
        session_of(model).database.con.execute(
            "CREATE VIEW " + quote_identifier(alias) + " AS SELECT * FROM " + quote_identifier(source_name)
        ).fetchall()
        views.add(str(alias).lower())
    return alias


class DataColumnReference(BaseExpression, DataColumnKind):
    """One column of a data input."""

    def __init__(self, wrapper, name):
        self.wrapper = wrapper
        self.name = name

    def __repr__(self):
        owner = self.wrapper
        wrapper_name = owner.__dict__.get("_wrapper_name") or owner.__dict__.get("_uncopied_name")
        if wrapper_name is None:
            wrapper_name = owner.__dict__.get("name", "")
        return str(wrapper_name) + "." + str(self.name)

    __str__ = __repr__


class DataFrameWrapper(DataFrameKind):
    """A DataFrame or Arrow table exposed as a data input, held under `_wrapper_name` in the database.

    A wrapper made by `Model.data` holds its rows under that name as the frame's registration
    first (`_uncopied_name`), and copies them into a table of that name when the name is first
    asked for (a query, a `ref`): a load reads the registration and needs no copy.
    """

    def __init__(self, df, name="df", model=None, copied=True):
        self.df = df
        self._model = model
        if copied:
            self._wrapper_name = name
        else:
            self._uncopied_name = name

    @property
    def name(self):
        """The column "name" when the frame has one, else the wrapper's own name."""
        if "name" in column_labels(self.df):
            return DataColumnReference(self, "name")
        return self._wrapper_name

    def to_schema(self, exclude=None):
        """Every column (but those in `exclude`) as a column reference, by label, in frame order."""
        exclude = exclude or []
        return {
            label: DataColumnReference(self, label)
            for label in column_labels(self.df)
            if label not in exclude
        }

    def ref(self, alias=None):
        """A further wrapper over the same rows under `alias` (generated when None), backed by a view.

        Lets a frame be joined with itself without copying its rows again.
        """
        if self._model is None:
            raise LoadError(
                "DataFrameWrapper.ref() requires the wrapper to know its model (create it via Model.data())"
            )
        alias = ref_view(self._model, self._wrapper_name, alias)
        return DataFrameWrapper(self.df, name=alias, model=self._model)

    def __getattr__(self, name):
        if name == "_wrapper_name" and "_uncopied_name" in self.__dict__:
            return copy_rows(self)
        if name in ("df", "_wrapper_name", "_model", "_uncopied_name"):
            raise AttributeError(name)
        if name in column_labels(self.df):
            return DataColumnReference(self, name)
        raise AttributeError("DataFrame has no column '" + str(name) + "'")

    def __getitem__(self, name):
        if name in column_labels(self.df):
            return DataColumnReference(self, name)
        raise NotFoundError("DataFrame has no column '" + str(name) + "'")


class TableWrapper:
    """An existing database table (possibly "schema.table") whose columns are data-input columns."""

    def __init__(self, name):
        self.name = name
        self.alias = str(name).split(".")[-1]

    def __getattr__(self, name):
        if name.startswith("_") or name in _TABLE_WRAPPER_REFUSED:
            raise AttributeError("TableWrapper has no attribute '" + str(name) + "'")
        return DataColumnReference(self, name)

    def __getitem__(self, name):
        return DataColumnReference(self, name)


def copy_rows(wrapper):
    """Copy the rows of a `data` wrapper's frame into a new table of its name, once (the frame stays
    registered under that name); returns the name."""
    fields = wrapper.__dict__
    model = fields["_model"]
    with _statement_lock(session_of(model).database.con):
        name = fields.get("_uncopied_name")
        if name is not None:
            session_of(model).database.con.register(name, fields["df"])
            quoted = quote_identifier(name)
            session_of(model).database.con.execute("CREATE TABLE " + quoted + " AS SELECT * FROM " + quoted + ";").fetchall()
            fields["_wrapper_name"] = name
            del fields["_uncopied_name"]
    return fields["_wrapper_name"]
