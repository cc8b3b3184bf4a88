"""A small closure model the rule tests of the walk's reads share."""


def open_links_model(name, kind, keyless, threads=1, memory_limit=None):
    """A fresh model of `name` with Node (identified by `kind`), its `edge` links and the `reach`
    relation the closure's rules derive, under `threads` and `memory_limit`; with `keyless`, the
    links' table is made first without a key (so it may hold NULL ends and repeats). (model, node)."""
    from morvik_duckdb import Model, String

    model = Model(name)
    con = model.con
    con.execute(f"SET threads = {threads}")
    if memory_limit:
        con.execute(f"SET memory_limit = '{memory_limit}'")
    key_type = "VARCHAR" if kind is String else "BIGINT"
    if keyless:
        con.execute(f"CREATE TABLE rel_node_edge_node (source_id {key_type}, target_id {key_type})")
    node = model.Concept("Node", identify_by={"id": kind})
    model.Relationship(f"{node} links {node:edge}")
    model.Relationship(f"{node} reaches {node:reach}")
    return model, node
