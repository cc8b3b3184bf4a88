"""Nations, suppliers, parts and their supplies, adopted from tables with or without key
constraints, for the tests of plan forms against hand-written SQL.

NULLs where they change an answer: a supplier without a name, a comment or a nation, one whose
nation has no row; a part without a type or a size; supplies without a part or a supplier, or
whose part has no row.

    supplier  1 ann 'good' north, 2 bob 'bad service' south, 3 cy, 4 dee 'bad parts' (nation 9),
              5 (no name) 'fine' north
    supply    (id, part, supplier, qty): 1 1 1 10, 2 2 1 3, 3 3 2 -, 4 - 2 8, 5 9 3 7, 6 5 - 6,
              7 4 4 1, 8 2 5 9, 9 1 5 -
"""

import types

import duckdb

from morvik_duckdb import Integer, Model, String
from engine_release import release_and_close

_TABLES = """
CREATE TABLE nation (n_id INTEGER {key}, n_name VARCHAR);
CREATE TABLE supplier (s_id INTEGER {key}, s_name VARCHAR, s_nation INTEGER, s_comment VARCHAR);
CREATE TABLE part (p_id INTEGER {key}, p_name VARCHAR, p_type VARCHAR, p_size INTEGER);
CREATE TABLE supply (ps_id INTEGER {key}, ps_part INTEGER, ps_supp INTEGER, ps_qty INTEGER);
INSERT INTO nation VALUES (1, 'north'), (2, 'south'), (3, NULL);
INSERT INTO supplier VALUES (1, 'ann', 1, 'good'), (2, 'bob', 2, 'bad service'), (3, 'cy', NULL, NULL),
                            (4, 'dee', 9, 'bad parts'), (5, NULL, 1, 'fine');
INSERT INTO part VALUES (1, 'forest oak', 'PROMO TIN', 1), (2, 'forest ash', NULL, 2),
                        (3, 'lake', 'STD TIN', NULL), (4, NULL, 'PROMO BOX', 4), (5, 'forest elm', 'STD BOX', 5);
INSERT INTO supply VALUES (1, 1, 1, 10), (2, 2, 1, 3), (3, 3, 2, NULL), (4, NULL, 2, 8), (5, 9, 3, 7),
                          (6, 5, NULL, 6), (7, 4, 4, 1), (8, 2, 5, 9), (9, 1, 5, NULL);
"""


def supply_shop(name, keys, more_rows=""):
    """The model over freshly created tables; `keys` gives them PRIMARY KEY constraints, and
    `more_rows` is SQL run after the rows above."""
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute(_TABLES.format(key="PRIMARY KEY" if keys else ""))
    if more_rows:
        con.execute(more_rows)
    m = Model(name, connection=con)
    nation = m.Concept("Nation", table_name="nation", identify_by={"n_id": Integer})
    m.Property(f"{nation} has {String:name}", column_name="n_name")
    supplier = m.Concept("Supplier", table_name="supplier", identify_by={"s_id": Integer})
    m.Property(f"{supplier} has {String:name}", column_name="s_name")
    m.Property(f"{supplier} has {String:comment}", column_name="s_comment")
    m.Property(f"{supplier} is based in {nation:nation}", column_name="s_nation")
    part = m.Concept("Part", table_name="part", identify_by={"p_id": Integer})
    m.Property(f"{part} has {String:name}", column_name="p_name")
    m.Property(f"{part} has {String:type}", column_name="p_type")
    m.Property(f"{part} has {Integer:size}", column_name="p_size")
    supply = m.Concept("Supply", table_name="supply", identify_by={"ps_id": Integer})
    m.Property(f"{supply} offers {part:part}", column_name="ps_part")
    m.Property(f"{supply} is offered by {supplier:supplier}", column_name="ps_supp")
    m.Property(f"{supply} has {Integer:qty}", column_name="ps_qty")
    return types.SimpleNamespace(model=m, con=con, Nation=nation, Supplier=supplier, Part=part, Supply=supply)


def close(shop):
    """Close the model, then end the raw connection's use of the engine and close it."""
    shop.model.close()
    release_and_close(shop.con)
