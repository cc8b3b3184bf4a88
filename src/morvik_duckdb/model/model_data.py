"""Bringing a DataFrame or Arrow table into the model's database as a data input (`Model.data`)."""

from .loader_helpers import quote_identifier
from .wrapper import DataFrameWrapper

__all__ = ["data"]


def data(model, df):
    """Register `df` (a pandas DataFrame or Arrow table), copy it into a table "df_<n>", wrap it."""
    counter = getattr(model, "_df_counter", 0) + 1
    model._df_counter = counter
    name = "df_" + str(counter)
    quoted = quote_identifier(name)
    for kind in ("TABLE", "VIEW"):
        try:
            model.con.execute("DROP " + kind + " IF EXISTS " + quoted).fetchall()
        except Exception:
            pass
    model.con.register(name, df)
    model.con.execute("CREATE OR REPLACE TABLE " + quoted + " AS SELECT * FROM " + quoted + ";").fetchall()
    return DataFrameWrapper(df, name=name, model=model)

