"""Algorithm relationships and the node and edge proxies of a graph."""

import collections
import weakref

from ...compiler.alias_canon import keep_structural_key
from ...compiler.ast_serializer import structural_stand_in
from ...dsl.query_start import select_on
from ...dsl.relationship import Relationship
from ...dsl.concept_helpers import ConceptReference
from ...dsl.expression import RelationshipCall
from ...dsl.node_utils import get_pk_column


class GraphAlgorithmRelationship(Relationship):
    """One call of a graph algorithm on a graph, usable wherever a relationship is.

    Placed in a query's filters with one argument per result column, or read on
    its own with `to_df`, `to_dict` or `inspect`; the engine computes the rows
    while it runs the query.
    """

    def __init__(self, graph, name, arity, column_types, **kwargs):
        # The base constructor parses a declaration and creates storage; an
        # algorithm relationship has neither.
        self.model = graph.model
        self.graph = graph
        self.name = name
        self.algo_name = str(name)
        self.arity = arity
        self.column_types = list(column_types)
        self.kwargs = collections.OrderedDict(kwargs)
        self.is_concept_to_concept = False
        self.mapped_to = None
        self.source_concept_name = None
        self.target_concept_name = None

    def _sync_schema(self, source_concept):
        return None

    def __call__(self, *args):
        return RelationshipCall(self, list(args))

    def to_df(self):
        return self._reading_query().to_df()

    def _reading_query(self):
        """The query reading this call's rows: one column per result column, node keys by identity.

        Built once per algorithm and plain arguments on the graph, so that a
        repeated call is a query run again (its plan key is remembered).
        """
        key = self._query_key()
        kept = self.graph.__dict__.setdefault("_reading_queries", {}) if key is not None else {}
        query = kept.get(key)
        if query is None:
            query = self._build_reading_query()
            if key is not None:
                kept[key] = query
                # The kept query is the graph's alone; what its key reads outside it is this call's
                # relationship (the graph's options, the algorithm and its plain parameters), which
                # the query holds: the key's memo holds it weakly, and goes with the graph.
                rel = weakref.ref(self)
                keep_structural_key(query, lambda: structural_stand_in(rel()))
        return query

    def _query_key(self):
        plain = (type(None), bool, int, float, str)
        if not all(isinstance(value, plain) for value in self.kwargs.values()):
            return None
        return (self.algo_name, self.arity, tuple(id(kind) for kind in self.column_types),
                tuple((name, type(value), value) for name, value in self.kwargs.items()))

    def _build_reading_query(self):
        variables = [kind.ref("var_" + str(i)) for i, kind in enumerate(self.column_types)]
        projections = []
        for var in variables:
            concept = getattr(var, "concept", None) if _is_concept_reference(var) else None
            if concept is not None:
                projections.append(getattr(var, get_pk_column(concept)))
            else:
                projections.append(var)
        query = select_on(self.model, *projections)
        query.where(self(*variables))
        return query

    def to_dict(self):
        return self.to_df().to_dict(orient="records")

    def inspect(self):
        print(self.to_df().to_string(index=False))
        return self


def _is_concept_reference(var):
    return isinstance(var, ConceptReference)


class GraphNodeProxy:
    """Stands for a graph's node concept: reads and writes go to that concept."""

    def __init__(self, graph):
        object.__setattr__(self, "graph", graph)

    def new(self, *args, **kwargs):
        return self.graph._node_concept.new(*args, **kwargs)

    def ref(self, *args, **kwargs):
        return self.graph._node_concept.ref(*args, **kwargs)

    def __getattr__(self, name):
        if name == "graph":
            raise AttributeError(name)
        return getattr(self.graph._node_concept, name)

    def __setattr__(self, name, value):
        if name == "graph":
            object.__setattr__(self, name, value)
        else:
            setattr(self.graph._node_concept, name, value)


class GraphEdgeProxy:
    """Stands for a graph's edge concept: reads and writes go to that concept."""

    def __init__(self, graph):
        object.__setattr__(self, "graph", graph)

    def new(self, src=None, dst=None, weight=None):
        fields = {}
        if src is not None:
            fields["src"] = src
        if dst is not None:
            fields["dst"] = dst
        if weight is not None:
            fields["weight"] = weight
        return self.graph._edge_concept.new(**fields)

    def __getattr__(self, name):
        if name == "graph":
            raise AttributeError(name)
        return getattr(self.graph._edge_concept, name)

    def __setattr__(self, name, value):
        if name == "graph":
            object.__setattr__(self, name, value)
        else:
            setattr(self.graph._edge_concept, name, value)
