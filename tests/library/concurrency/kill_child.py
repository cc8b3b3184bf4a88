"""A writer for the kill trials: `python kill_child.py <file> <kind> <seed>`.

It builds its model on the file, prints "ready", then runs the operations of
`kill_ops(kind, seed)` one after the other and prints "done <n>" once the n-th
has returned, until the parent kills it (after the last one it waits for the kill).
"""

import sys
import time

from write_workload import Bank, kill_ops, reach_graph


def graph_model(path):
    """Nodes 1..12, edges of Node.dst, and reach, a recursive rule the engine keeps as a view."""
    from morvik_duckdb import Model

    model = Model("graph", db_path=path)
    model.enable_fivm_bridge = True
    node, _reach = reach_graph(model, 12)
    return model, node


def main(path, kind, seed):
    ops = kill_ops(kind, int(seed))
    if kind == "view":
        model, node = graph_model(path)
        n = node.ref()

        def run(op):
            model.con.execute("INSERT INTO rel_node_dst_node VALUES (?, ?)", list(op))
            # The query brings reach up to date: the view's rows are copied into its table.
            model.where(n.id == 1).select(n.id).to_df()
    else:
        from morvik_duckdb import Model

        bank = Bank(Model("bank", db_path=path))
        run = bank.run
    print("ready", flush=True)
    for number, op in enumerate(ops, start=1):
        run(op)
        print("done", number, flush=True)
    print("finished", flush=True)
    # Wait for the kill: a writer that ended by itself would be shut down, not killed.
    time.sleep(600)


if __name__ == "__main__":
    main(*sys.argv[1:])
