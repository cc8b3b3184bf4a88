"""Releasing the engine's hold on a database when the library closes a connection it opened.

The engine keeps connections of its own to each database it is loaded into;
`release_vesk` ends one connection's use of them, and the engine closes them
with the release of its last user. The one way the library closes a connection
it opened is `close_managed_connection`; the connections it opened are also
released at interpreter exit.
"""

import atexit
import threading
import weakref

__all__ = ["close_managed_connection", "register_managed_connection", "release_vesk"]

_RELEASE_SQL = "SELECT vesk_release()"

_MANAGED = weakref.WeakSet()
_MANAGED_LOCK = threading.Lock()


def register_managed_connection(con):
    """Record a raw connection the library opened, to be released at exit."""
    with _MANAGED_LOCK:
        _MANAGED.add(con)


def release_vesk(con):
    """End `con`'s use of the engine; the last user's release closes the engine's connections.

    Returns True when the engine answered. A connection without the engine,
    or one already closed, is not an error.
    """
    raw = getattr(con, "_con", con)
    try:
        raw.execute(_RELEASE_SQL).fetchall()
        return True
    except Exception:
        return False


def close_managed_connection(con):
    """Release the engine, then close the raw connection under `con`."""
    raw = getattr(con, "_con", con)
    release_vesk(raw)
    try:
        raw.close()
    except Exception:
        pass
    with _MANAGED_LOCK:
        _MANAGED.discard(raw)


@atexit.register
def _release_managed_connections_at_exit():
    with _MANAGED_LOCK:
        live = list(_MANAGED)
    for con in live:
        try:
            close_managed_connection(con)
        except BaseException:
            pass
