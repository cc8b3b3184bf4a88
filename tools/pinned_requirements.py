"""Print the package's pinned dependencies and those of the named extras, one a line.

`make test` installs them with pip (`pip install -r`), so the tests run from the working tree
without building and installing the package itself.

    python3 tools/pinned_requirements.py test gnn
"""

import sys
import tomllib
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"


def requirements(extras):
    project = tomllib.loads(PYPROJECT.read_text())["project"]
    optional = project.get("optional-dependencies", {})
    unknown = [name for name in extras if name not in optional]
    if unknown:
        raise SystemExit("unknown extras: " + ", ".join(unknown) + " (known: " + ", ".join(sorted(optional)) + ")")
    lines = list(project["dependencies"])
    for name in extras:
        lines.extend(optional[name])
    return lines


if __name__ == "__main__":
    print("\n".join(requirements(sys.argv[1:])))
