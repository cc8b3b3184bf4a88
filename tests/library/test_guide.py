"""The user's guide runs: its Python blocks, in order, in one fresh interpreter, and a block followed
by a text block prints that text."""

import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "guide.md"
# Between the blocks' outputs; no block prints it.
MARK = "@@ guide block "
# A block, and the text block right after it (its expected output), if any.
BLOCK = re.compile(r"```python\n(.*?)```(?:\s*```text\n(.*?)```)?", flags=re.S)


def guide_blocks():
    return [(code, expected) for code, expected in BLOCK.findall(GUIDE.read_text())]


def printed(text):
    """The lines a block printed, without the notes of where an extension loaded from (paths differ
    from machine to machine)."""
    return [line.rstrip() for line in text.strip("\n").splitlines() if not line.startswith("LOADED ")]


def test_every_example_of_the_guide_runs_and_prints_what_it_shows():
    blocks = guide_blocks()
    assert len(blocks) >= 8  # installing aside, every section shows code
    assert sum(1 for _, expected in blocks if expected) >= 8
    script = "\n".join("print(" + repr(MARK + str(i)) + ", flush=True)\n" + code for i, (code, _) in enumerate(blocks))
    env = dict(os.environ, PYTHONPATH=str(ROOT / "src") + os.pathsep + os.environ.get("PYTHONPATH", ""))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                          cwd=str(ROOT), timeout=900)
    assert done.returncode == 0, done.stderr[-4000:]
    outputs = re.split(re.escape(MARK) + r"(\d+)\n", done.stdout)[1:]
    by_block = dict(zip(map(int, outputs[::2]), outputs[1::2]))
    for i, (code, expected) in enumerate(blocks):
        if expected:
            assert printed(by_block.get(i, "")) == printed(expected), (i, code)
