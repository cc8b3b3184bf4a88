"""Process-wide switch for the engine's join optimizer (`enable_vesk_join`).

Model start-up copies the switch into each connection right after loading the
engine; a change reaches only connections loaded after it.
"""

_is_vesk_join_enabled = True


def enable_vesk_join(val=True):
    """Set the switch; the value is stored as given."""
    global _is_vesk_join_enabled
    _is_vesk_join_enabled = val


def is_vesk_join_enabled():
    """The switch's current value, unchanged."""
    return _is_vesk_join_enabled
