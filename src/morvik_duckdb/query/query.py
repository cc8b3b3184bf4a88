"""Query objects and the per-thread active model."""

import threading

_active_model_local = threading.local()


def get_active_model():
    """The calling thread's active `Model`."""
    model = getattr(_active_model_local, "model", None)
    if model is None:
        raise ValueError("No active Model defined. Initialize a Model first.")
    return model


def set_active_model(model):
    """Make `model` the calling thread's active model (None clears it)."""
    _active_model_local.model = model
