"""Loading the tabular extension that the TabICL backend runs on into a model's connection."""

import os

from ...sql.extension_load import load_first_file
from ...sql.model_session import session_of

__all__ = ["TABFM_PATH_ENV", "find_tabfm_extension", "load_anofox_tabfm_extension"]

# The morvik_duckdb package directory (where an installed copy lives).
_PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def find_tabfm_extension():
    """The tabular extension file a model would load first, or None."""
    return next((path for path in _tabfm_candidate_paths() if os.path.isfile(path)), None)


_TABFM_FILE = "anofox_tabfm.duckdb_extension"
# An explicit choice of the tabular extension file; otherwise only the package's own copy and the
# developer build of this source tree are loaded.
TABFM_PATH_ENV = "MORVIK_TABFM_EXTENSION"


def _tabfm_candidate_paths():
    """Tabular extension files to try, in order: never relative to the working directory."""
    explicit = os.environ.get(TABFM_PATH_ENV)
    if explicit:
        return [os.path.abspath(explicit)]
    package_dir = _PACKAGE_DIR
    repo_root = os.path.dirname(os.path.dirname(package_dir))
    return [
        os.path.join(package_dir, _TABFM_FILE),
        os.path.join(repo_root, "build", "release", "extension", "tabfm", _TABFM_FILE),
    ]


def load_anofox_tabfm_extension(model):
    """Load the tabular extension into `model.con`; True when it loaded.

    Files come from an explicit setting (the environment variable
    MORVIK_TABFM_EXTENSION) or else from the package directory and the source
    tree's developer build; nothing is searched relative to the working
    directory and nothing is installed from the network.
    """
    if load_first_file(session_of(model).database.con, _tabfm_candidate_paths(), "ANOFOX_TABFM") is not None:
        return True
    print(
        "Error loading anofox_tabfm (needed for TabICL predictive reasoning): no loadable file among "
        + ", ".join(_tabfm_candidate_paths())
        + ". Build it with `make engine`, install the package, or set "
        + TABFM_PATH_ENV
        + " to the file."
    )
    return False
