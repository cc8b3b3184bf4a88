"""Objects the command-line tests name by MODULE:ATTR."""

import os
import tempfile

import nlq_demo_world

_folder = tempfile.mkdtemp(prefix="nlq-cli-")
DB_PATH = os.path.join(_folder, "demo.db")
model = nlq_demo_world.build(DB_PATH)
model.con.execute("CHECKPOINT")

GOOD = "p = Person.ref()\nresult = where(p.age > 50).select(p.name, p.age).to_dict()"
replies = []
prompts = []


def generate(prompt):
    prompts.append(prompt)
    return replies.pop(0)
