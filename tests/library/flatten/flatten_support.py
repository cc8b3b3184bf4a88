"""Helpers of the flattening tests: a model without the engine (flattening runs plain SQL only)
and a small shop schema: Region <- Customer <- Order <- Item."""

import math

import duckdb


def new_model(name="flatten"):
    from morvik_duckdb import Model

    return Model(name, connection=duckdb.connect(), require_extension=False)


def rows(model, sql, params=None):
    return model.con.execute(sql, params or []).fetchall()


def columns(model, relation):
    return [d[0] for d in model.con.execute("SELECT * FROM " + relation + " LIMIT 0").description]


def same_rows(got, want):
    """Rows equal, floats compared with a tolerance, NULL only against NULL."""
    assert len(got) == len(want), (got, want)
    for g, w in zip(got, want):
        assert len(g) == len(w), (g, w)
        for a, b in zip(g, w):
            if isinstance(a, float) or isinstance(b, float):
                assert a is not None and b is not None and math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9), (g, w)
            else:
                assert a == b, (g, w)


def shop(model, cutoff=False):
    """Declare the shop schema; `cutoff` gives Customer a DateTime `predict_at`."""
    from morvik_duckdb import Date, DateTime, Float, Integer, String

    region = model.Concept("Region", identify_by={"rid": Integer})
    model.Property(f"{region} has {String:code}")
    customer = model.Concept("Customer", identify_by={"id": Integer})
    model.Property(f"{customer} has {String:name}")
    if cutoff:
        model.Property(f"{customer} has {DateTime:predict_at}")
    model.Property(f"{customer} lives in {region:region}")
    order = model.Concept("Order", identify_by={"oid": Integer})
    model.Property(f"{order} placed by {customer:orders}")
    model.Property(f"{order} has {Float:amount}")
    model.Property(f"{order} has {String:paid}")
    model.Property(f"{order} has {String:channel}")
    model.Property(f"{order} has {Date:placed_on}")
    item = model.Concept("Item", identify_by={"iid": Integer})
    model.Property(f"{item} part of {order:items}")
    model.Property(f"{item} has {Integer:qty}")
    return region, customer, order, item


def fill_shop(model, cutoff=False):
    con = model.con
    con.execute("INSERT INTO region VALUES (1, 'N'), (2, 'S')")
    customers = [(1, 'ann', 1), (2, 'bo', 2), (3, 'cy', None), (4, 'di', 1)]
    if cutoff:
        stamps = ['2024-03-01 00:00:00', '2024-02-10 12:00:00', None, '2024-01-01 00:00:00']
        for (cid, name, rid), at in zip(customers, stamps):
            con.execute("INSERT INTO customer (id, name, predict_at, region_id) VALUES (?, ?, ?, ?)",
                        [cid, name, at, rid])
    else:
        for cid, name, rid in customers:
            con.execute("INSERT INTO customer (id, name, region_id) VALUES (?, ?, ?)", [cid, name, rid])
    orders = [
        # oid, customer, amount, paid, channel, placed_on
        (10, 1, 5.0, 't', 'web', '2024-01-05'),
        (11, 1, None, 'f', 'web', '2024-01-31'),
        (12, 1, 7.5, None, 'shop', '2024-02-20'),
        (13, 1, 1.0, ' T', 'web', '2024-03-01'),
        (14, 1, 2.0, 'f', 'phone', '2024-03-05'),
        (15, 2, None, None, 'shop', '2024-02-01'),
        (16, 2, None, 't', None, '2024-02-01'),
        (17, 2, 4.0, 'f', 'web', '2024-02-11'),
        (18, None, 9.0, 't', 'web', '2024-01-01'),
        (19, 3, 3.0, 'f', 'shop', None),
    ]
    con.executemany(
        "INSERT INTO \"order\" (oid, orders_id, amount, paid, channel, placed_on) VALUES (?, ?, ?, ?, ?, ?)",
        [list(o) for o in orders],
    )
    items = [(100, 10, 2), (101, 10, None), (102, 12, 5), (103, 17, 1), (104, 17, 3), (105, 19, None)]
    con.executemany("INSERT INTO item (iid, items_id, qty) VALUES (?, ?, ?)", [list(i) for i in items])
