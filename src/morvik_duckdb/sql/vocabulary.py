"""The engine's vocabularies as the library reads them: wire node kinds, aggregates, graph algorithms.

Written by tools/write_vocabulary.py from the engine's table function vesk_vocabulary(), which
reads the engine's own tables (node kinds: extension/vesk/src/wire/wire_ast.cpp; aggregates:
extension/vesk/src/compile/function_table.cpp; graph algorithms:
extension/vesk/src/graph/graph_table.cpp). Do not edit by hand: change the engine's table, build
the engine and run the tool again; tests/library/layers/test_vocabulary.py checks this module
against the engine.
"""

from typing import NamedTuple


class NodeKind:
    """The number of each wire node kind (plain ints: the writer reads one for every node)."""

    VARIABLE = 0
    COLUMN = 1
    BINARY_OPERATOR = 2
    CONJUNCTION = 3
    DISJUNCTION = 4
    CONSTANT = 5
    FUNCTION_CALL = 6
    ALIAS = 7
    POSTFIX_OPERATOR = 8
    QUERY = 9
    PROJECTIONS = 10
    FILTERS = 11
    GROUP_BY = 12
    FROM_CONCEPTS = 13
    RELATIONSHIP_CALL = 14
    CTES = 15
    OPTIONS = 16
    UNION_QUERY = 17
    PROBLEM = 18
    PROBLEM_VARIABLES = 19
    PROBLEM_CONSTRAINTS = 20
    PROBLEM_OBJECTIVES = 21
    DATALOG_RULE = 22
    SEMIRING = 24
    ENTITY_CREATION = 25
    VALUE_LIST = 26
    PROPERTY_CALL = 27


NODE_KINDS = {name: number for name, number in vars(NodeKind).items() if name.isupper()}

_OPENERS = ["[" + str(number) + "," for number in range(max(NODE_KINDS.values()) + 1)]


def wire_node(kind, name="", value="", children=None, comma=True):
    """The text of one wire node of `kind`: `[kind,name,value]`, or with children (a text, maybe
    empty) `[kind,name,value,children]`, or `[kind,name,valuechildren]` when `comma` is False
    (both shapes read alike). `name`, `value` and `children` are written as given: fields
    already percent-encoded, children already written.
    """
    text = _OPENERS[kind] + name + "," + value
    if children is None:
        return text + "]"
    return text + ("," if comma else "") + children + "]"


class Aggregate(NamedTuple):
    """An aggregate as the engine compiles it (see AggregateEntry in function_table.hpp)."""

    sql: str
    min_args: int
    max_args: int
    decomposition: str
    skips_nulls: bool
    zero_neutral: bool
    default_separator: str
    over_entities: str


AGGREGATES = {
    'count': Aggregate('count', 0, 1, 'count', True, False, '', 'counted'),
    'sum': Aggregate('sum', 1, 1, 'itself', True, True, '', 'refused'),
    'min': Aggregate('min', 1, 1, 'itself', True, False, '', 'refused'),
    'max': Aggregate('max', 1, 1, 'itself', True, False, '', 'refused'),
    'avg': Aggregate('avg', 1, 1, 'average', True, False, '', 'refused'),
    'mean': Aggregate('avg', 1, 1, 'average', False, False, '', 'refused'),
    'product': Aggregate('product', 1, 1, 'none', False, False, '', 'refused'),
    'median': Aggregate('median', 1, 1, 'none', False, False, '', 'refused'),
    'mode': Aggregate('mode', 1, 1, 'none', False, False, '', 'refused'),
    'entropy': Aggregate('entropy', 1, 1, 'none', False, False, '', 'refused'),
    'stddev_samp': Aggregate('stddev_samp', 1, 1, 'none', False, False, '', 'refused'),
    'stddev_pop': Aggregate('stddev_pop', 1, 1, 'none', False, False, '', 'refused'),
    'var_samp': Aggregate('var_samp', 1, 1, 'none', False, False, '', 'refused'),
    'var_pop': Aggregate('var_pop', 1, 1, 'none', False, False, '', 'refused'),
    'approx_count_distinct': Aggregate('approx_count_distinct', 1, 1, 'none', False, False, '', 'refused'),
    'any_value': Aggregate('any_value', 1, 1, 'none', False, False, '', 'one_of'),
    'string_join': Aggregate('string_agg', 1, 1, 'none', False, False, "','", 'refused'),
}


class GraphAlgorithm(NamedTuple):
    """A graph algorithm's result shape and numeric parameters (with their defaults)."""

    node_columns: int
    value: str
    columns: tuple
    parameters: dict


GRAPH_ALGORITHMS = {
    'num_nodes': GraphAlgorithm(0, 'Integer', ('count',), {}),
    'num_edges': GraphAlgorithm(0, 'Integer', ('count',), {}),
    'degree': GraphAlgorithm(1, 'Integer', ('node', 'node_degree'), {}),
    'indegree': GraphAlgorithm(1, 'Integer', ('node', 'node_indegree'), {}),
    'outdegree': GraphAlgorithm(1, 'Integer', ('node', 'node_outdegree'), {}),
    'weighted_degree': GraphAlgorithm(1, 'Float', ('node', 'node_weighted_degree'), {}),
    'weighted_indegree': GraphAlgorithm(1, 'Float', ('node', 'node_weighted_indegree'), {}),
    'weighted_outdegree': GraphAlgorithm(1, 'Float', ('node', 'node_weighted_outdegree'), {}),
    'degree_centrality': GraphAlgorithm(1, 'Float', ('node', 'centrality'), {}),
    'pagerank': GraphAlgorithm(1, 'Float', ('node', 'score'), {'damping_factor': 0.85, 'tolerance': 1e-06, 'max_iter': 200}),
    'eigenvector_centrality': GraphAlgorithm(1, 'Float', ('node', 'centrality'), {'tolerance': 1e-06, 'max_iter': 200}),
    'betweenness_centrality': GraphAlgorithm(1, 'Float', ('node', 'centrality'), {'num_pivots': 100}),
    'reachable': GraphAlgorithm(2, '', ('node_u', 'node_v'), {}),
    'distance': GraphAlgorithm(2, 'Float', ('node_u', 'node_v', 'score'), {}),
    'weakly_connected_component': GraphAlgorithm(1, 'Integer', ('node', 'component_id'), {}),
    'min_bound': GraphAlgorithm(0, 'Integer', ('value',), {}),
    'max_bound': GraphAlgorithm(0, 'Integer', ('value',), {}),
    'is_connected': GraphAlgorithm(0, 'Boolean', ('connected',), {}),
    'is_acyclic': GraphAlgorithm(0, 'Boolean', ('acyclic',), {}),
    'jaccard_similarity': GraphAlgorithm(2, 'Float', ('node_u', 'node_v', 'score'), {}),
    'cosine_similarity': GraphAlgorithm(2, 'Float', ('node_u', 'node_v', 'score'), {}),
    'adamic_adar': GraphAlgorithm(2, 'Float', ('node_u', 'node_v', 'score'), {}),
    'preferential_attachment': GraphAlgorithm(2, 'Float', ('node_u', 'node_v', 'score'), {}),
    'infomap': GraphAlgorithm(1, 'Integer', ('node', 'community_label'), {'max_levels': 1, 'max_sweeps': 10, 'level_tolerance': 0.01, 'sweep_tolerance': 0.0001, 'teleportation_rate': 0.15, 'visit_rate_tolerance': 1e-15, 'randomization_seed': 8675309}),
    'louvain': GraphAlgorithm(1, 'Integer', ('node', 'community_label'), {'max_levels': 1, 'max_sweeps': 10, 'level_tolerance': 0.01, 'sweep_tolerance': 0.0001, 'randomization_seed': 8675309}),
    'label_propagation': GraphAlgorithm(1, 'Integer', ('node', 'community_label'), {'max_sweeps': 10, 'sweep_tolerance': 0.0001, 'randomization_seed': 8675309}),
    'leiden': GraphAlgorithm(1, 'Integer', ('node', 'community_label'), {'resolution': 1.0, 'max_levels': 100, 'randomization_seed': 8675309, 'max_iterations': 100}),
    'local_clustering_coefficient': GraphAlgorithm(1, 'Float', ('node', 'coefficient'), {}),
    'average_clustering_coefficient': GraphAlgorithm(0, 'Float', ('coefficient',), {}),
    'neighbor': GraphAlgorithm(2, '', ('node', 'neighbor_node'), {}),
    'inneighbor': GraphAlgorithm(2, '', ('node', 'inneighbor_node'), {}),
    'outneighbor': GraphAlgorithm(2, '', ('node', 'outneighbor_node'), {}),
    'common_neighbor': GraphAlgorithm(3, '', ('node_u', 'node_v', 'common_neighbor_node'), {}),
    'triangle': GraphAlgorithm(3, '', ('node_a', 'node_b', 'node_c'), {}),
    'unique_triangle': GraphAlgorithm(3, '', ('node_a', 'node_b', 'node_c'), {}),
    'num_triangles': GraphAlgorithm(0, 'Integer', ('count',), {}),
    'triangle_count': GraphAlgorithm(1, 'Integer', ('node', 'triangle_count'), {}),
}
