"""A database of nodes and links in plain tables without key constraints, for a model to adopt."""

import duckdb


def adopted_graph(nodes, links, link_table="rel_node_edge_node"):
    """A new in-memory connection holding `node (id INTEGER)` with `nodes` and `link_table
    (source_id, target_id INTEGER)` with `links` as given (duplicates and NULLs kept)."""
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("CREATE TABLE node (id INTEGER)")
    con.execute(f"CREATE TABLE {link_table} (source_id INTEGER, target_id INTEGER)")
    con.execute("INSERT INTO node SELECT unnest(?)", [list(nodes)])
    con.execute(f"INSERT INTO {link_table} SELECT unnest(?), unnest(?)",
                [[a for a, _b in links], [b for _a, b in links]])
    return con
