"""A seeded workload of writes and reads on one small model, and its serial replay.

Accounts hold balances; a transfer is a two-step procedure (take from one
account, give to another), so a reader that ever sees the total change has
seen half a procedure. Links are facts of looked-up accounts written by
`define`. Every operation commutes with every other, so any serial order of
the same operations ends in one state: the state a serial replay reaches.
"""

import random
import threading

ACCOUNTS = 6
START_BALANCE = 100
TOTAL = ACCOUNTS * START_BALANCE


def reach_graph(model, nodes):
    """Node (id 1..nodes) with edges of Node.dst and reach, their transitive closure by a recursive
    rule, declared on `model`: (node, reach)."""
    from morvik_duckdb import Integer

    node = model.Concept("Node", identify_by={"id": Integer})
    edge = model.Relationship(f"{node} points to {node:dst}")
    reach = model.Relationship(f"{node} reaches {node:far}")
    x, y, z = node.ref(), node.ref(), node.ref()
    model.where(edge(x, y)).define(reach(x, y))
    model.where(reach(x, y), edge(y, z)).define(reach(x, z))
    model.con.execute(f"INSERT INTO node SELECT i FROM range(1, {int(nodes) + 1}) AS r(i) ON CONFLICT DO NOTHING")
    return node, reach


def run_together(works):
    """Start the calls `works` (each a function and its arguments) in threads of their own at once,
    wait for all; the errors they raised, as text."""
    start = threading.Barrier(len(works))
    errors = []

    def run(work, *args):
        try:
            start.wait()
            work(*args)
        except BaseException as exc:  # noqa: BLE001 - reported by the caller
            errors.append(repr(exc))

    threads = [threading.Thread(target=run, args=tuple(w)) for w in works]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


class Bank:
    """The model: Account (id) with a balance and links to other accounts."""

    def __init__(self, model, fill=True):
        from morvik_duckdb import Integer

        m = model
        self.m = m
        self.account = m.Concept("Account", identify_by={"id": Integer})
        self.balance = m.Property(f"{self.account} has {Integer:balance}")
        self.linked = m.Relationship(f"{self.account} is linked to {self.account:peer}")
        if fill:
            self.fill()

    def fill(self):
        self.m.con.execute(
            "INSERT INTO account (id, balance) SELECT i, " + str(START_BALANCE) + " FROM range(1, "
            + str(ACCOUNTS + 1) + ") AS r(i) ON CONFLICT DO NOTHING"
        )

    # -- operations ------------------------------------------------------------

    def transfer(self, source, target, amount):
        """Two statements in one procedure: take `amount` from `source`, give it to `target`."""
        account = self.account
        with self.m.procedure(self.balance) as p:
            a = account.ref()
            p.with_arity(1).upsert(a.balance(a.balance - amount), a.id == source)
            b = account.ref()
            p.with_arity(1).upsert(b.balance(b.balance + amount), b.id == target)

    def link(self, source, target):
        """A fact of two looked-up accounts, written by define."""
        account = self.account
        self.m.define(self.linked(account.lookup(id=source), account.lookup(id=target)))

    def load(self, first_id):
        """Three new accounts in one define: one load, one transaction."""
        account = self.account
        self.m.define(*(account.new(id=first_id + k, balance=first_id) for k in range(3)))

    def total(self):
        """The sum of the balances, read through a query of the model."""
        frame = self.m.select(self.account.balance).to_df()
        return int(frame.iloc[:, 0].sum())

    def run(self, op):
        kind, *args = op
        if kind == "transfer":
            self.transfer(*args)
        elif kind == "link":
            self.link(*args)
        elif kind == "load":
            self.load(*args)
        else:
            return self.total()
        return None

    # -- state -----------------------------------------------------------------

    def state(self):
        return state_of(self.m.con)


def state_of(con):
    """The balances and the links, as rows."""
    return {
        "account": con.execute("SELECT id, balance FROM account ORDER BY id").fetchall(),
        "linked": con.execute(
            "SELECT source_id, target_id FROM rel_account_peer_account ORDER BY 1, 2").fetchall(),
    }


def operations(seed, count, kinds=("transfer", "link", "total")):
    """`count` operations drawn with a fixed seed."""
    rng = random.Random(seed)
    ops = []
    for _ in range(count):
        kind = rng.choice(kinds)
        source, target = rng.sample(range(1, ACCOUNTS + 1), 2)
        if kind == "transfer":
            ops.append(("transfer", source, target, rng.randint(1, 9)))
        elif kind == "link":
            ops.append(("link", source, target))
        else:
            ops.append(("total",))
    return ops


def replay_state(ops):
    """The state the operations reach run one after the other, computed by hand."""
    balances = {i: START_BALANCE for i in range(1, ACCOUNTS + 1)}
    links = set()
    for op in ops:
        if op[0] == "transfer":
            _, source, target, amount = op
            balances[source] -= amount
            balances[target] += amount
        elif op[0] == "link":
            links.add((op[1], op[2]))
    return {"account": sorted(balances.items()), "linked": sorted(links)}


# -- kill trials --------------------------------------------------------------------------

KILL_OPS = 400


def kill_ops(kind, seed):
    """The operations a killed writer runs, one kind per trial.

    "define": link facts (a pair may come again); "procedure": transfers;
    "load": one define of three new accounts at a time (one transaction);
    "view": edges (source, target) written by SQL, each followed by a query
    that copies the recursive rule's view into its table.
    """
    rng = random.Random(seed)
    if kind == "define":
        return [("link",) + tuple(rng.sample(range(1, ACCOUNTS + 1), 2)) for _ in range(KILL_OPS)]
    if kind == "procedure":
        return operations(seed, KILL_OPS, kinds=("transfer",))
    if kind == "load":
        return [("load", 1000 + 3 * i) for i in range(KILL_OPS)]
    pairs = [(s, t) for s in range(1, 13) for t in range(1, 13) if s != t]
    rng.shuffle(pairs)
    return pairs


def state_after(kind, done):
    """The state the writer of `kind` leaves after the operations `done` (not for "view")."""
    state = replay_state([op for op in done if op[0] != "load"])
    loaded = [(op[1] + k, op[1]) for op in done if op[0] == "load" for k in range(3)]
    state["account"] = sorted(state["account"] + loaded)
    return state
