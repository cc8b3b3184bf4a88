"""vesk_walk_values(number): the pairs an evaluation hands to the engine's own statement that sets a
column of least path values, read by that statement alone. A caller's connection is refused,
whatever the number (one an evaluation handed before included, NULL too), and the database stays
usable after."""

import duckdb
import pytest


@pytest.mark.parametrize("number", ["1", "0", "-1", "9223372036854775807", "NULL"])
def test_a_callers_connection_is_refused(con, number):
    with pytest.raises(duckdb.Error, match="vesk_walk_values"):
        con.execute(f"SELECT * FROM vesk_walk_values({number})").fetchall()
    assert con.execute("SELECT 42").fetchone() == (42,)

