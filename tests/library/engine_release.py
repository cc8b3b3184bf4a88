"""Ending a raw connection's use of the engine, as a user who passes a connection to a model must.

The engine keeps connections of its own to a database; they keep it (its memory, threads and file
lock) alive until the last user of the engine releases it. A model releases the connections it opened
itself; a connection the caller passed in stays the caller's to release and close.
"""

import duckdb


def release_and_close(con):
    """Release the engine's use of `con` (where it was loaded), then close `con`."""
    try:
        con.execute("SELECT vesk_release()").fetchall()
    except duckdb.Error:
        pass  # the engine was never loaded on this connection, or it is closed already
    con.close()


def close_model_and_connection(model):
    """Close `model`, then release and close the connection it adopted."""
    con = model.con._con
    model.close()
    release_and_close(con)
