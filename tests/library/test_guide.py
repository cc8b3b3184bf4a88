"""The user's guide runs: its Python blocks, in order, in one fresh interpreter."""

import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "guide.md"


def guide_blocks():
    return re.findall(r"```python\n(.*?)```", GUIDE.read_text(), flags=re.S)


def test_every_example_of_the_guide_runs():
    blocks = guide_blocks()
    assert len(blocks) >= 8  # installing aside, every section shows code
    script = "\n".join("# -- block " + str(i) + "\n" + block for i, block in enumerate(blocks))
    env = dict(os.environ, PYTHONPATH=str(ROOT / "src") + os.pathsep + os.environ.get("PYTHONPATH", ""))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                          cwd=str(ROOT), timeout=900)
    assert done.returncode == 0, done.stderr[-4000:]
