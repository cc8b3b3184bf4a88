"""The graph of a model as arrays for the graph estimator: node indexes, feature matrices, typed edges.

Also the readers that turn a relation (a query, a concept, a property) into a
DataFrame, and the edge query of a graph.
"""

import logging
import warnings

import numpy as np
import pandas as pd
from ...dsl.concept import Concept
from ...dsl.concept_helpers import ConceptReference
from ...dsl.expression import AliasedExpression, PropertyReference
from ...dsl.property import Property
from ...dsl.relationship import Relationship
from ...query.query import select_query
from ...sql.refusals import ReasonerInputError
from ...sql.model_session import session_of

try:
    import pyarrow as pa  # noqa: F401
    _HAS_ARROW = True
except ImportError:
    _HAS_ARROW = False

from ...sql.quoting import quote_identifier
from .predictive_transformer import get_concept_name
from .predictive_written import is_written_column

_log = logging.getLogger(__name__)


def _classes():
    return Concept, ConceptReference, PropertyReference, Property, Relationship


def resolve_concept_name(expr):
    """The concept name behind a relation, a concept, a reference or a query; None when there is none."""
    Concept, _CR, _PR, Property, Relationship = _classes()
    if expr is None:
        return None
    if isinstance(expr, Concept):
        return expr._concept_name
    if isinstance(expr, (Property, Relationship)):
        return expr.source_concept_name
    for attr in ("concept_ref", "concept"):
        if _has(expr, attr):
            return resolve_concept_name(getattr(expr, attr))
    if _has(expr, "source_concept_name"):
        return expr.source_concept_name
    projections = getattr(expr, "projections", None) if _has(expr, "projections") else None
    if projections:
        return resolve_concept_name(projections[0])
    return None


def _has(obj, attr):
    """Whether `obj` has `attr`, counting a lookup that raises as absent."""
    try:
        getattr(obj, attr)
    except Exception:
        return False
    return True


def get_gnn_pk_column(concept):
    """The single key column of a node concept ("id" without an identity); ValueError for a composite one."""
    keys = list(getattr(concept, "identify_by", None) or {})
    if len(keys) > 1:
        name = getattr(concept, "_concept_name", None) or getattr(concept, "name", None) or str(concept)
        raise ReasonerInputError(
            str(name) + " has a composite primary key (" + str(keys) + ") -- the GNN/predictive reasoner only "
            "supports a single-column primary key for a node concept today. Use a concept with a "
            "single-column identify_by, or add a synthetic single-column surrogate key, for GNN "
            "training/prediction."
        )
    return keys[0] if keys else "id"


def get_df(gnn_obj, rel):
    """The rows of a relation as a DataFrame: for a query its own result, identifiers in column 0."""
    Concept, ConceptReference, PropertyReference, Property, Relationship = _classes()
    model = gnn_obj.model
    if _has(rel, "to_df") and not isinstance(rel, (Concept, ConceptReference, PropertyReference)):
        return rel.to_df()
    if isinstance(rel, Concept):
        return select_query(model, rel.ref().id).to_df()
    if isinstance(rel, ConceptReference):
        return session_of(model).database.con.execute("SELECT * FROM " + quote_identifier(rel.concept.table_name)).df()
    if isinstance(rel, PropertyReference):
        rel = rel.prop_obj
    if not isinstance(rel, (Property, Relationship)):
        return pd.DataFrame()
    source = session_of(model).schema.concepts[rel.source_concept_name]
    bridge = rel.primitive_bridge_mapping() if hasattr(rel, "primitive_bridge_mapping") else None
    if bridge:
        _kind, table, key_col, value_col = bridge.split(":", 3)
        return session_of(model).database.con.execute(
            "SELECT " + quote_identifier(key_col) + ", " + quote_identifier(value_col)
            + " FROM " + quote_identifier(table)
        ).df()
    src = source.ref("src")
    if getattr(rel, "is_concept_to_concept", False):
        target = session_of(model).schema.concepts[rel.target_concept_name]
        tgt = target.ref("tgt")
        return select_query(model, src.id, tgt.id).where(getattr(src, rel.name) == tgt).to_df()
    return select_query(model, src.id, getattr(src, rel.name)).to_df()


def call_rel_or_prop(rel, src, dst):
    """The condition that relation `rel` joins reference `src` to `dst`."""
    _C, _CR, PropertyReference, _P, _R = _classes()
    if isinstance(rel, PropertyReference):
        return getattr(src, rel._name)(dst)
    if _has(rel, "prop_obj"):
        name = rel._name if _has(rel, "_name") else rel.name
        return getattr(src, name)(dst)
    if _has(rel, "is_concept_to_concept") and rel.is_concept_to_concept is False:
        name = rel._name if _has(rel, "_name") else rel.name
        return PropertyReference(src, name, rel)(dst)
    return rel(src, dst)


def _endpoint_name(relationship):
    if relationship is None:
        return None
    name = getattr(relationship, "target_concept_name", None)
    if name is None and _has(relationship, "prop_obj"):
        name = getattr(relationship.prop_obj, "target_concept_name", None)
    return name


def get_edges_query(graph, undirected=False):
    """SQL text of the graph's edge list: src, src_type, dst, dst_type, weight."""
    from ...compiler.main import compile_query

    model = graph.model
    concepts = session_of(model).schema.concepts
    endpoints = []
    for attr in ("_edge_src_relationship", "_edge_dst_relationship"):
        concept = graph._node_concept
        name = _endpoint_name(getattr(graph, attr, None))
        if name and name in concepts:
            concept = concepts[name]
        endpoints.append(concept)
    src_concept, dst_concept = endpoints
    src_ref = src_concept.ref("src_ref")
    dst_ref = dst_concept.ref("dst_ref")
    edge_concept = graph._edge_concept
    edge_ref = edge_concept.ref("edge_ref")
    query = select_query(
        model,
        src_ref.id.alias("src"),
        AliasedExpression(src_concept._concept_name, "src_type"),
        dst_ref.id.alias("dst"),
        AliasedExpression(dst_concept._concept_name, "dst_type"),
    )
    props = edge_concept.properties
    if edge_concept._concept_name == "Edge" and "src" in props and "dst" in props:
        src_cond = call_rel_or_prop(getattr(edge_concept, "src"), edge_ref, src_ref)
        dst_cond = call_rel_or_prop(getattr(edge_concept, "dst"), edge_ref, dst_ref)
        if graph.weighted and "weight" in props:
            weight = edge_ref.weight.alias("weight")
        else:
            weight = AliasedExpression(1.0, "weight")
    else:
        src_cond = call_rel_or_prop(getattr(graph, "_edge_src_relationship", None), edge_ref, src_ref)
        dst_cond = call_rel_or_prop(getattr(graph, "_edge_dst_relationship", None), edge_ref, dst_ref)
        weight_rel = graph._edge_weight_relationship
        if graph.weighted and weight_rel is not None:
            name = weight_rel._name if _has(weight_rel, "_name") else weight_rel.name
            prop = weight_rel.prop_obj if _has(weight_rel, "prop_obj") else weight_rel
            weight = PropertyReference(edge_ref, name, prop).alias("weight")
        else:
            weight = AliasedExpression(1.0, "weight")
    query = query.where(src_cond, dst_cond).select(weight)
    base = compile_query(query)
    if not undirected:
        return base
    pad = "\n" + " " * 12
    return (
        pad + "SELECT src, src_type, dst, dst_type, weight FROM (" + base + ")"
        + pad + "UNION ALL"
        + pad + "SELECT dst, dst_type, src, src_type, weight FROM (" + base + ")"
        + "\n" + " " * 8
    )


def _node_type_names(gnn_obj):
    """(node types, the graph's node concepts) of step one: featurised concepts and graph endpoints."""
    transformer = gnn_obj.property_transformer
    graph = gnn_obj.graph
    node_concepts = set()
    for prop in (list(transformer.category) + list(transformer.continuous) + list(transformer.datetime)
                 + list(transformer.integer) + list(transformer.text)):
        node_concepts.add(get_concept_name(prop.concept_ref))
    if getattr(graph, "_node_concept", None) is not None:
        node_concepts.add(graph._node_concept._concept_name)
    graph_node_concepts = set(node_concepts)
    for attr in ("_edge_src_relationship", "_edge_dst_relationship"):
        name = _endpoint_name(getattr(graph, attr, None))
        if name:
            node_concepts.add(name)
            graph_node_concepts.add(name)
    if len(node_concepts) > 1 and "Node" in node_concepts:
        targets = (resolve_concept_name(getattr(gnn_obj, "train_rel", None)),
                   resolve_concept_name(getattr(gnn_obj, "val_rel", None)))
        if "Node" not in targets:
            node_concepts.discard("Node")
    return node_concepts, graph_node_concepts


def _node_select(concept, pk_col):
    _C, _CR, _PR, _P, Relationship = _classes()
    items = [quote_identifier(pk_col)]
    for prop in concept.properties.values():
        if isinstance(prop, Relationship) or getattr(prop, "is_concept_to_concept", False):
            continue
        column = getattr(prop, "column_name", None) or prop.name
        if is_written_column(concept.model, concept.table_name, column):
            continue  # a prediction or an embedding of an earlier run is never a feature
        item = quote_identifier(column)
        if column != prop.name:
            item += " AS " + quote_identifier(prop.name)
        if item not in items:
            items.append(item)
    return "SELECT " + ", ".join(items) + " FROM " + quote_identifier(concept.table_name)


def _read_nodes(model, concept, pk_col):
    """(table, keys) of a node type, the table an Arrow table where Arrow is present; None when empty."""
    result = session_of(model).database.con.execute(_node_select(concept, pk_col))
    if _HAS_ARROW:
        with warnings.catch_warnings():
            # The copy it warns about is the one this reader wants: the rows as one table.
            warnings.simplefilter("ignore", UserWarning)
            table = result.to_arrow_table()
        if table.num_rows == 0:
            return None
        return table, [v.as_py() for v in table[pk_col]]
    frame = result.df()
    if frame.empty:
        return None
    return frame, list(frame[pk_col])


def _take_rows(table, mask):
    if _HAS_ARROW and isinstance(table, pa.Table):
        return table.take(np.flatnonzero(mask))
    return table[mask]


def _features(gnn_obj, cname, table, keys, train_cname):
    transformer = gnn_obj.property_transformer
    train_rel = getattr(gnn_obj, "train_rel", None)
    train_keys = None
    if cname == train_cname and train_rel is not None:
        frame = get_df(gnn_obj, train_rel)
        if len(frame.columns) >= 1:
            train_keys = {str(v) for v in frame.iloc[:, 0].tolist()}
    if train_keys:
        mask = np.array([str(k) in train_keys for k in keys], dtype=bool)
        if mask.any():
            transformer.fit_transform(cname, _take_rows(table, mask))
            return transformer.transform(cname, table)
    return transformer.fit_transform(cname, table)


_ABSENT = object()


class NodeIndex(dict):
    """A node type's keys, each held once as read from the database, to their row indexes.

    A key is also found by its text (an edge end or a label read as text finds the integer key
    it names), but the text is no second entry: the length, the iteration and `items()` see each
    node once, so sizes taken from the index match the number of rows."""

    def __init__(self, keys=()):
        super().__init__()
        self._by_text = {}
        for i, key in enumerate(keys):
            self[key] = i

    def __setitem__(self, key, index):
        super().__setitem__(key, index)
        self._by_text[str(key)] = index

    def __getitem__(self, key):
        found = self.get(key, _ABSENT)
        if found is _ABSENT:
            raise KeyError(key)
        return found

    def __contains__(self, key):
        try:
            if super().__contains__(key):
                return True
        except TypeError:
            pass
        return str(key) in self._by_text

    def get(self, key, default=None):
        try:
            found = dict.get(self, key, _ABSENT)
        except TypeError:  # an unhashable key is found by its text only
            found = _ABSENT
        if found is _ABSENT:
            found = self._by_text.get(str(key), default)
        return found

    def __reduce__(self):
        return (NodeIndex, (), None, None, iter(self.items()))


def _lookup(index, values):
    """Row indexes of `values` in `index` (as read, then as text); None where neither is found."""
    out = []
    as_read = dict.get  # the mapping's own entries first, at the speed of a plain lookup
    for v in values:
        try:
            idx = as_read(index, v)
        except TypeError:  # unhashable: found by its text only
            idx = None
        if idx is None:
            idx = index.get(str(v))
        out.append(idx)
    return out


def _append_pairs(edge_index_dict, edge_type, src_idx, dst_idx):
    pairs = [(int(a), int(b)) for a, b in zip(src_idx, dst_idx) if a is not None and b is not None]
    if not pairs:
        return
    edge_index_dict.setdefault(edge_type, []).extend(pairs)


def _graph_edges(gnn_obj):
    model = gnn_obj.model
    edges = session_of(model).database.con.execute(get_edges_query(gnn_obj.graph, undirected=not gnn_obj.graph.directed)).df()
    if edges.empty:
        return
    id_to_concept = gnn_obj.id_to_concept

    def types(type_col, key_col):
        out = []
        for t, key in zip(edges[type_col].tolist(), edges[key_col].tolist()):
            text = None if t is None or (isinstance(t, float) and np.isnan(t)) else str(t).strip("'")
            if text in (None, "Node", "None", ""):
                text = id_to_concept.get(str(key))
            out.append(text)
        return out

    frame = pd.DataFrame({
        "src": edges["src"].tolist(), "dst": edges["dst"].tolist(),
        "s": types("src_type", "src"), "d": types("dst_type", "dst"),
    })
    frame = frame[frame["s"].notna() & frame["d"].notna()]
    for (s, d), group in sorted(frame.groupby(["s", "d"], sort=False), key=lambda item: item[0]):
        src_map = gnn_obj.node_to_idx.get(s)
        dst_map = gnn_obj.node_to_idx.get(d)
        if not src_map or not dst_map:
            continue
        _append_pairs(gnn_obj.edge_index_dict, (s, "to", d),
                      _lookup(src_map, group["src"].tolist()), _lookup(dst_map, group["dst"].tolist()))


def _relationship_edges(gnn_obj, graph_node_concepts):
    _C, _CR, _PR, _P, Relationship = _classes()
    model = gnn_obj.model
    for concept in list(session_of(model).schema.concepts.values()):
        for prop in list(concept.properties.values()):
            if not isinstance(prop, Relationship) or prop.target_concept_name is None:
                continue
            if prop.source_concept_name not in graph_node_concepts:
                continue
            if prop.target_concept_name not in graph_node_concepts:
                continue
            src_map = gnn_obj.node_to_idx.get(prop.source_concept_name)
            dst_map = gnn_obj.node_to_idx.get(prop.target_concept_name)
            if not src_map or not dst_map:
                continue
            a = session_of(model).schema.concepts[prop.source_concept_name].ref("a")
            b = session_of(model).schema.concepts[prop.target_concept_name].ref("b")
            try:
                # The identities themselves: selecting a whole reference gives every column of its table.
                frame = select_query(model, a.id, b.id).where(prop(a, b)).to_df()
                if len(frame):
                    _append_pairs(
                        gnn_obj.edge_index_dict,
                        (prop.source_concept_name, prop.name, prop.target_concept_name),
                        _lookup(src_map, frame.iloc[:, 0].tolist()),
                        _lookup(dst_map, frame.iloc[:, 1].tolist()),
                    )
            except Exception as exc:
                _log.warning("failed to load relationship edges for " + str(prop.name) + ": " + str(exc))


def prepare_gnn_data(gnn_obj):
    """Identifies node concepts, extracts continuous/categorical node features, and maps the edge
    structure from DuckDB tables into local arrays.

    The five graph fields of the estimator are rebuilt from scratch on every
    call, so a repeated `fit` sees each edge once, not once per earlier run.
    """
    model = gnn_obj.model
    for field in ("node_to_idx", "idx_to_node", "id_to_concept", "features_dict", "edge_index_dict"):
        getattr(gnn_obj, field).clear()
    node_concepts, graph_node_concepts = _node_type_names(gnn_obj)
    train_cname = resolve_concept_name(getattr(gnn_obj, "train_rel", None))
    for cname in sorted(node_concepts, key=str):
        concept = session_of(model).schema.concepts.get(cname)
        if concept is None:
            continue
        pk_col = get_gnn_pk_column(concept)
        read = _read_nodes(model, concept, pk_col)
        if read is None:
            continue
        table, keys = read
        gnn_obj.idx_to_node[cname] = {i: k for i, k in enumerate(keys)}
        gnn_obj.node_to_idx[cname] = NodeIndex(keys)
        gnn_obj.id_to_concept.update({k: cname for k in keys})
        gnn_obj.id_to_concept.update({str(k): cname for k in keys})
        gnn_obj.features_dict[cname] = _features(gnn_obj, cname, table, keys, train_cname)
    _graph_edges(gnn_obj)
    _relationship_edges(gnn_obj, graph_node_concepts)
    return None
