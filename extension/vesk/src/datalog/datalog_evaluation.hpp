// The evaluation of a Datalog program on the engine's own connection.
//
// Evaluation works stratum by stratum (components of the dependency graph, in dependency order).
// Each relation a stratum computes gets work tables on the engine's connection: its rows so far
// (full), the rows the last round added or improved (delta) and the next round's (next). Rule
// bodies compile through the query compiler; inside a recursive stratum every read of a relation
// of the stratum is renamed to a relationship of an overlay catalog that points at the work
// tables, so each read can be pointed at the full rows or at the delta separately. A recursive
// stratum runs semi-naive rounds (each rule once per read of the stratum, that read on the delta)
// until no round adds anything; a stratum whose semiring adds with SUM, where deriving a row twice
// counts twice, recomputes everything from the full rows each round instead (naive rounds) until
// nothing changes. Finally the rows replace the relation's stored rows, and the stratum commits.
//
// The strata and the targets are in datalog_evaluation.cpp, the rounds' statements in
// datalog_rounds.cpp, the graph road (a recursive stratum run as a walk in the engine) in
// datalog_graph_route.cpp, and the marks and the store of derived rows in datalog_store.cpp.
#pragma once

#include "catalog/catalog.hpp"
#include "catalog/catalog_functions.hpp"
#include "compile/catalog_adapter.hpp"
#include "compile/compile_error.hpp"
#include "compile/compiler.hpp"
#include "datalog/datalog_created.hpp"
#include "datalog/datalog_graph.hpp"
#include "datalog/datalog_program.hpp"
#include "datalog/datalog_rule.hpp"
#include "datalog/datalog_store.hpp"
#include "runtime/error_kinds.hpp"
#include "runtime/parallel.hpp"
#include "runtime/scalar_function.hpp"
#include "runtime/statement_result.hpp"
#include "runtime/table_function.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <pthread.h>
#include <set>
#include <type_traits>

namespace vesk {
namespace datalog {
namespace eval {


using catalog::QuoteIdentifier;
using catalog::QuoteLiteral;
using compile::CompileCatalog;
using compile::ConceptInfo;
using compile::Mapping;
using compile::MappingKind;
using compile::RelationshipInfo;
using wire::Node;
using wire::NodeType;

// Passes of a component that creates entities, when the call gives no bound.
constexpr int64_t kDefaultMaxIterations = 10000;
// Passes of a recursive component whose entity creations compute a field (an arithmetic value, a
// function call): such a creation may invent a new entity on every pass without end, and each pass
// reads everything again, so it stops far sooner than the rounds' bound.
constexpr int64_t kMaxInventingPasses = 128;
// Rounds of a recursive component that computes new values of a relation holding several values
// per key (a value bridge) without a semiring: `score(q, k + 1) :- link(p, q), score(p, k)` adds a
// value every round round a cycle, and so does a growth that a condition bounds, until the bound;
// the rows derived cannot tell the two apart, so such a component stops here.
constexpr int64_t kMaxGrowingRounds = 256;
// From about this many rows, a plain bridge is stored by making it anew without a key (see Store);
// below, reading its definition from the catalog costs more than that saves.
constexpr int64_t kRemakeBridgeRows = 5000;
// Below this many rows in the tables the rules read, a recursive component that the graph road
// takes is evaluated in full after inserts rather than from the inserted rows (see RunInserts).
constexpr int64_t kGraphRoadFromInsertsRows = 500000;

// Per table a rule reads a relation from (lower-cased name): its row count and largest rowid.
using InputMarks = std::map<std::string, std::pair<int64_t, int64_t>>;

std::string Lower(std::string text);

// Messages echo names from rule texts and the catalog: a NUL or malformed byte in them is written
// as \xNN, so the message stays whole as a C string.
Error Failure(const std::string &message);

// ---------------------------------------------------------------------------------------------
// Where relations are stored

enum class StorageKind { Unknown, Bridge, ValueBridge, Column, ForeignKey, ForeignKeyOnTarget, Entity };

struct Storage {
	StorageKind kind = StorageKind::Unknown;
	// The physical key: two paths with the same key are one relation.
	std::string key;
	std::string label;
	// The concept that declares the member and its registration.
	std::string declaring;
	ConceptInfo owner;
	// Relationships: the target concept and the mapping.
	std::string target;
	Mapping mapping;
	// Column: the property's column.
	std::string column;
};

class Resolver {
public:
	explicit Resolver(const CompileCatalog &catalog) : catalog_(catalog) {
	}

	// The member as the concept or its nearest ancestor declares it (breadth first).
	Storage Resolve(const std::string &concept_name, const std::string &member) const {
		Storage storage;
		storage.label = concept_name + "." + member;
		storage.key = storage.label;
		std::vector<std::string> queue {concept_name};
		std::set<std::string> seen;
		for (size_t i = 0; i < queue.size(); i++) {
			std::string name = queue[i];
			if (!seen.insert(name).second) {
				continue;
			}
			auto info = catalog_.FindConcept(name);
			if (!info) {
				continue;
			}
			if (auto column = catalog_.FindPropertyColumn(name, member)) {
				storage.kind = StorageKind::Column;
				storage.declaring = name;
				storage.owner = *info;
				storage.column = *column;
				storage.key = "C:" + info->table + "." + *column;
				return storage;
			}
			if (auto relationship = catalog_.FindRelationship(name, member)) {
				if (!relationship->mapping) {
					return storage;
				}
				storage.declaring = name;
				storage.owner = *info;
				storage.target = relationship->target;
				storage.mapping = *relationship->mapping;
				const Mapping &m = storage.mapping;
				switch (m.kind) {
				case MappingKind::JoinTable:
					storage.kind = StorageKind::Bridge;
					storage.key = "T:" + m.table;
					break;
				case MappingKind::ValueBridge:
					storage.kind = StorageKind::ValueBridge;
					storage.key = "T:" + m.table;
					break;
				case MappingKind::ForeignKey:
					storage.kind = StorageKind::ForeignKey;
					storage.key = "C:" + info->table + "." + m.column;
					break;
				case MappingKind::ForeignKeyOnTarget: {
					auto target = catalog_.FindConcept(relationship->target);
					if (target) {
						storage.kind = StorageKind::ForeignKeyOnTarget;
						storage.key = "C:" + target->table + "." + m.column;
					}
					break;
				}
				}
				return storage;
			}
			for (const std::string &parent : info->parents) {
				queue.push_back(parent);
			}
		}
		return storage;
	}

	// True when the member is only an identity column of the concept (or of an ancestor).
	bool IsIdentityColumn(const std::string &concept_name, const std::string &member) const {
		std::vector<std::string> queue {concept_name};
		std::set<std::string> seen;
		for (size_t i = 0; i < queue.size(); i++) {
			if (!seen.insert(queue[i]).second) {
				continue;
			}
			auto info = catalog_.FindConcept(queue[i]);
			if (!info) {
				continue;
			}
			if (std::find(info->keys.begin(), info->keys.end(), member) != info->keys.end()) {
				return true;
			}
			queue.insert(queue.end(), info->parents.begin(), info->parents.end());
		}
		return false;
	}

	std::optional<ConceptInfo> Concept(const std::string &name) const {
		return catalog_.FindConcept(name);
	}

private:
	const CompileCatalog &catalog_;
};

// The relations a rule reads, without identity columns (reading a key reads no relation).
std::vector<Read> RelationReads(const Rule &rule, const Resolver &resolver);

// The physical keys one head writes. An entity creation names the columns of its concept's table
// that it sets; a column that no member of that name stores (a foreign-key column, or a property
// column named apart from its property) is keyed as that column, the key under which the rules
// reading the member through its name find it.
std::vector<std::string> HeadKeys(const Rule &rule, const Head &head, const Resolver &resolver);

// ---------------------------------------------------------------------------------------------
// Compiling rule bodies

// The catalog with extra relationships that point at the work tables.
class OverlayCatalog : public CompileCatalog {
public:
	explicit OverlayCatalog(const CompileCatalog &base) : base_(base) {
	}
	void Add(const std::string &concept_name, const std::string &name, RelationshipInfo info) {
		extra_[{concept_name, name}] = std::move(info);
	}
	std::optional<ConceptInfo> FindConcept(const std::string &concept_name) const override {
		return base_.FindConcept(concept_name);
	}
	std::optional<std::string> FindPropertyColumn(const std::string &concept_name,
	                                              const std::string &property) const override {
		return base_.FindPropertyColumn(concept_name, property);
	}
	std::vector<std::string> ListPropertyColumns(const std::string &concept_name) const override {
		return base_.ListPropertyColumns(concept_name);
	}
	std::optional<RelationshipInfo> FindRelationship(const std::string &concept_name,
	                                                 const std::string &relationship) const override {
		auto found = extra_.find({concept_name, relationship});
		if (found != extra_.end()) {
			return found->second;
		}
		return base_.FindRelationship(concept_name, relationship);
	}
	std::optional<compile::ForeignKeyInfo> FindForeignKey(const std::string &table,
	                                                      const std::string &column) const override {
		return base_.FindForeignKey(table, column);
	}

private:
	const CompileCatalog &base_;
	std::map<std::pair<std::string, std::string>, RelationshipInfo> extra_;
};

size_t TreeDepth(const Node &root);

struct CompileJob {
	const Node *tree;
	const CompileCatalog *catalog;
	std::string sql;
	std::exception_ptr error;
};

void *RunCompileJob(void *data);

// The compiler recurses over the tree; deep trees compile on a thread with a large stack.
std::string CompileBody(const std::string &rule_name, const Node &tree, const CompileCatalog &catalog);

Node MakeNode(NodeType type, std::string name = "", std::string value = "");

Node Projection(const std::string &alias, Node expression);

// ---------------------------------------------------------------------------------------------
// Evaluation targets: one per relation a stratum computes

struct Writer {
	size_t rule;
	size_t head;
	// The head writes a link whose target is the head's value (a value head on a relationship).
	bool value_is_target = false;
	std::string sql_full;
	// Per delta table ('a', 'b'): the query once per read of the component, that read on the delta.
	std::array<std::vector<std::string>, 2> sql_delta;
};

struct Target {
	std::string id;
	Storage storage;
	bool has_t = false;
	bool has_v = false;
	// Entity creation: the columns set.
	std::vector<std::string> columns;
	std::string created_table;
	std::vector<std::string> created_keys;
	std::optional<SemiringTerms> semiring;
	std::vector<Writer> writers;
	size_t number = 0;
	// At least the rows the full work table holds (the rows each round and the graph road added).
	int64_t rows_bound = 0;
	// Whether the full work table exists (the graph road makes it only when it needs it), and
	// whether the graph road stored the relation itself, straight from the walk.
	bool work_made = false;
	bool stored = false;
	// Found not plain by the graph road (see PlainBridge), which then stored nothing itself.
	bool not_plain = false;

	std::string Table(char which) const {
		return QuoteIdentifier(std::string("__vesk_dl_") + which + std::to_string(number));
	}
	std::string OverlayName(char which) const {
		return std::string("__vesk_dl_") + which + std::to_string(number);
	}
	std::vector<std::string> WorkColumns() const {
		if (!columns.empty()) {
			std::vector<std::string> out;
			for (size_t i = 0; i < columns.size(); i++) {
				out.push_back("c" + std::to_string(i));
			}
			return out;
		}
		std::vector<std::string> out {"s"};
		if (has_t) {
			out.push_back("t");
		}
		if (has_v) {
			out.push_back("v");
		}
		return out;
	}
	bool Aggregates() const {
		return semiring && has_v;
	}
};

class Evaluation {
public:
	// `round_cap`: the caller's bound on the rounds of a component; none by default, since the
	// rounds stop by themselves at a fixpoint and divergence is detected from the rows derived.
	// `threads`: how many threads the graph road's walks may use (the caller's DuckDB setting).
	// `db`: the database's state, through which rows are handed to the engine's own statements.
	Evaluation(duckdb_connection con, const catalog::CatalogSnapshot &snapshot, std::optional<int64_t> round_cap,
	           bool graph_road, size_t threads, DatabaseState &db);

	// Evaluates every rule; with `marks`, also reads the marks of the tables the rules read a
	// relation from (see InputMarks) inside the evaluation's transaction.
	void Run(InputMarks *marks = nullptr);

	// Brings the derived relations up to date after rows were only inserted into `tables` since the
	// evaluation that took `marks` (the library vouches for that: no other write of a table the
	// rules read, no change of the rules or the catalog). Semi-naive from the inserted rows: each
	// stratum that reads a relation that gained rows derives from them alone (each read of such a
	// relation in turn on its new rows), appends the rows not stored yet, and a recursive stratum
	// then runs its rounds from those. Returns false, having written nothing, where that cannot be
	// told exactly: a table that is not a bridge the rules read but do not write, rowids that no
	// longer part the old rows from the new (DuckDB renumbers rows when it compacts a table), or a
	// stratum to bring up to date that negates or aggregates a relation that gained rows or writes
	// anything but links stored as they are (values, entity creations, semirings): the caller then
	// evaluates in full. `marks` takes the tables' new marks.
	bool RunInserts(const std::set<std::string> &tables, InputMarks &marks);

private:
	// Thrown inside RunInserts where the inserted rows alone cannot tell the new rows exactly.
	struct NotFromInserts {};

	void Rollback();

	// The relations of every rule, their strata and the heads writing each relation.
	void Prepare();

	// The heads (rule, head) writing the relations of a stratum, in rule order.
	std::vector<std::pair<size_t, size_t>> HeadsOf(const Stratum &stratum) const;

	// The relations the rules read from a bridge table (links, weighted links, values kept in a
	// table of their own) that no rule writes, by relation key.
	std::map<std::string, Storage> InputReads() const;

	// The lower-cased tables of InputReads, each once, but a table that some rule writes as well.
	std::set<std::string> InputTables() const;

	// The lower-cased bridge tables the rules' heads write (links, weighted links, values kept in a
	// table of their own), each once.
	std::set<std::string> WrittenBridges() const;

	// Makes a bridge that the rules write anew from its columns, empty, before its rows are stored
	// (a new table object: its table_oid changes).
	void RemakeBridge(const std::string &table);

	// Empties a bridge that the rules write, before its rows are stored: no statement when the
	// bridge held no rows as the evaluation began (ReadMarks) and was not emptied since.
	// Makes a plain link bridge anew for its rows, empty, its two ends NOT NULL and no key: by one
	// CREATE of its columns when the bridge's check read them (PlainBridge), else from its columns
	// and then the ends set NOT NULL.
	void RemakeBridgeWithEnds(const Mapping &m);

	void EmptyBridge(const std::string &table);

	// The row count and largest rowid (-1 when empty) of each table, by one statement. A view among
	// them (a user may keep a bridge's rows in one) has no rowid and takes no mark: rows inserted
	// into what it reads cannot be told apart, and the next evaluation is a full one. The same
	// statement asks the tables of `written`, which take no mark, whether they hold a row: those it finds
	// empty are noted for EmptyBridge.
	InputMarks ReadMarks(const std::set<std::string> &tables, const std::set<std::string> &written = {});

	// The parts of the marks' read, each a SELECT of three BIGINTs: the table's place in `tables`
	// (then `written`), its row count and its largest rowid (-1 when empty, and for `written`).
	struct MarkRead {
		std::vector<std::string> tables;
		size_t inputs = 0;
		std::vector<std::string> parts;
	};
	MarkRead MarkParts(const std::set<std::string> &tables, const std::set<std::string> &written);
	InputMarks TakeMarkRows(const MarkRead &read, const std::vector<std::array<int64_t, 3>> &rows);

	// The marks Run was asked for and has not read yet: the first read of a walk's edges reads them
	// in its own statement (ReadBridgeEdges); any write of the evaluation before that reads them by
	// a statement of their own first, as does the end of an evaluation that reached no such read.
	// The rules write none of the tables marked, and the bridges' row counts are taken before the
	// first write, so the marks are those at the start of the transaction either way.
	void TakePendingMarks();

	// Runs one statement; a failure names the relations being computed.
	// Runs one statement (prepared once per stratum while its rounds run); returns the first value
	// of its result as a number (an INSERT's row count). A failure names the relations computed.
	int64_t Count(const std::string &sql);
	// What a failed statement names: the relations of the stratum being computed, or, for one run
	// before the first stratum (the start of the evaluation's transaction), every relation the rules
	// write.
	std::string Subject() const;
	void Exec(const std::string &sql);
	// Runs one INSERT outside the prepared statements; returns the rows it inserted. `marked`: the
	// statement may write a table the marks count (false for one that writes only the evaluation's
	// own temporary tables, which the marks may follow).
	int64_t Inserted(const std::string &sql, bool marked = true);

	[[noreturn]] void Refuse(const Rule &rule, const std::string &what) const;

	// A column that a rule sets while creating entities is that rule's to write: a value or link
	// head on the same column would replace it wholesale on every evaluation, clearing the values
	// the entities were created with.
	void RefuseColumnsOfCreatedEntities(const std::vector<RuleRelations> &relations) const;

	ConceptInfo ConceptOf(const Rule &rule, const std::string &concept_name) const;

	std::string SingleKey(const Rule &rule, const std::string &concept_name) const;

	Node KeyOf(const Rule &rule, const std::string &alias) const;

	// The target one head writes, made on first use; the writer is added to it.
	Target &TargetFor(size_t rule_index, size_t head_index);

	// The candidate query of a writer: the body with the head's columns as its projections.
	Node CandidateQuery(const Rule &rule, const Head &head, const Writer &writer) const;

	// The reads inside a candidate query of the relations of `keys`, with each one's key.
	std::vector<std::pair<Node *, std::string>> ReadsOf(Node &query, const Rule &rule,
	                                                    const std::set<std::string> &keys) const;

	// The reads of the stratum's own relations inside a candidate query.
	std::vector<std::pair<Node *, const Target *>> Occurrences(Node &query, const Rule &rule,
	                                                           const std::set<std::string> &own);

	// Points the overlay relationships of a target, on `concept_name`, at its work tables.
	void AddOverlay(OverlayCatalog &overlay, const std::string &concept_name, const Target &target);

	std::string CandidateSql(const std::string &sql, const Target &target) const;

	void CompileWriters(const std::vector<size_t> &members, bool recursive);

	// -----------------------------------------------------------------------------------------
	// The graph road: a component of one relation whose recursive rules each extend it by one
	// step along an edge relation computed once, evaluated on that graph in the engine instead of
	// round by round. Two shapes:
	// - closure: a link relation, each recursive rule reach(a, c) :- reach(a, b), <edges b -> c>
	//   where a is bound by nothing else (or the mirror image reach(a, c) :- <edges a -> b>,
	//   reach(b, c)); every source walks the edges from the targets it has;
	// - least path values: a property under MIN, each recursive rule value(y) = value(a) + w over
	//   the rows (a, y, w) of a body that does not read the property; Dijkstra's algorithm when
	//   every weight is a finite number not below zero.
	// Anything else, and data outside those terms, stays on the semi-naive rounds.

	// A step's edges as a bridge's rows ("s", "t") and the keys "k" of the concepts of their two ends
	// (no query for the target's when it is the source's concept).
	// One statement reads the keys of the concept(s) and the bridge's rows, each in columns of its
	// own (NULL in the others), so that every part keeps its own column type: "a" the keys of the
	// source concept, "s", "t" the rows' ends, "b" the keys of the target concept when the two ends
	// range over different concepts (else there is no "b").
	struct BridgeEdges {
		std::string sql;
		bool target_keys = false;
		// The table whose rows the edges' part reads, every one of them (no filter), and the parts of
		// the read apart: the keys of the two ends' concepts and the edges' columns.
		std::string table;
		std::string source_keys;
		std::string target_keys_sql;
		std::string ends;

		// The read with three BIGINT columns after the keys' and edges' ones: NULL on every row but
		// the edges', which carry their rowid in the last (when `rowid`), so that the edge table's
		// mark is counted from the rows the walk reads anyway.
		std::string WithTail(bool rowid) const {
			std::string nulls = "CAST(NULL AS BIGINT), CAST(NULL AS BIGINT), ";
			std::string sql = "SELECT \"k\" AS \"a\", NULL AS \"s\", NULL AS \"t\"" +
			                  std::string(target_keys ? ", NULL AS \"b\"" : "") + ", " + nulls +
			                  "CAST(NULL AS BIGINT) FROM (" + source_keys + ") AS __vesk_dl_k UNION ALL SELECT NULL, " + ends +
			                  (target_keys ? ", NULL" : "") + ", NULL, NULL, " + (rowid ? "rowid" : "NULL") + " FROM " +
			                  QuoteIdentifier(table);
			if (target_keys) {
				sql += " UNION ALL SELECT NULL, NULL, NULL, \"k\", NULL, NULL, NULL FROM (" + target_keys_sql +
				       ") AS __vesk_dl_k";
			}
			return sql;
		}
	};

	struct GraphPlan {
		bool least_values = false;
		// Closure: the steps add a source before the link (reach(a, c) :- <edges a -> b>, reach(b, c)).
		bool backward = false;
		// Per recursive rule, a query of the edges: "s", "t" (and "w") of the step.
		std::vector<std::string> edge_sql;
		// Closure: per step, when its edges are a bridge's rows between entities of the concepts its
		// two ends range over, the queries of the bridge's rows and of those concepts' keys: the
		// entities are looked up in memory instead of joined (see BridgeEdgesOf). Empty otherwise.
		std::vector<BridgeEdges> bridge_edges;
		// Closure: the keys "k" of the concept whose entities the steps extend (those its filters pass,
		// when the steps test the extended entity), and the same query with its variables renamed
		// (see PairSql), to compare a base rule's filters with.
		std::string domain_sql;
		std::string domain_key;
		bool domain_filtered = false;
		// Closure: per step, its edges compiled with the variables renamed (see PairSql), and the
		// concept of the end a walk starts from.
		std::vector<std::string> edge_pairs;
		std::vector<std::string> walk_from;
		// Closure: the one rule of the base rows derives exactly the one step's edges (the usual
		// reach(a, b) :- edge(a, b) beside reach(a, c) :- reach(a, b), edge(b, c)), so the edges
		// read once give the base rows as well. When the steps filter the extended entity, the base
		// rule must filter its own the same way: the base rows are then the edges from the domain.
		bool base_is_edges = false;
		// Closure: every source of the base rows is in the domain, which then is not read.
		bool every_source_extends = false;
	};

	// Node references to an alias: a variable of that name, or any node whose value names it.
	static size_t AliasUses(const Node &root, const std::string &alias);

	// The body's list of the given type, when the body has at most one; nullptr when none.
	static Node *BodyList(Node &body, NodeType type);

	// A conjunctive body: projections (replaced), filters, the FROM list, empty GROUP BY and CTEs.
	static bool PlainBody(Node &body);

	// Removes the plain variable `alias` from the body's FROM list; false when it is not there.
	static bool DropVariable(Node &body, const std::string &alias);

	// The rows (s, t) of a body that is one link `x.member(y)` between its two variables and nothing
	// else, as queries of the bridge's rows and of the keys of x's and y's concepts; empty for any
	// other body, or a bridge whose ends hold qualified keys or that has more columns to match. The
	// compiled body joins the bridge with both concepts' tables; looking the keys up in memory
	// instead costs a fraction of the two joins on a large graph (10^6 edges: 0.1 s against 0.4 s).
	BridgeEdges BridgeEdgesOf(const Rule &rule, const Node &body, const std::string &s, const std::string &t);

	std::string EdgeSql(const Rule &rule, Node body, std::vector<Node> projections);

	// The pairs (s, t) of a body compiled with its variables renamed in the order it names them
	// ("__vesk_v0", ...): two bodies that differ only in their variables' names give one text. A
	// name counts as a variable where the compiler reads it as one: a variable, or a node whose
	// value names an alias of the rule. Empty when the body already uses such a name.
	std::string PairSql(const Rule &rule, Node body, const std::string &s, const std::string &t);

	// A body with the given projections compiled with its variables renamed as PairSql does.
	std::string RenamedSql(const Rule &rule, Node body, std::vector<Node> projections);

	// Only plain arithmetic of columns, variables and constants: an edge weight computed alone
	// exactly as it is inside the head's value.
	static bool PlainArithmetic(const Node &root);

	// The filters (indexes into `filters`) and helper aliases that pick the entities a closure step
	// extends from `alias`: filters that test `alias` alone (a pinned source, `a.id == 1`), or
	// together with helper aliases that nothing else uses (entities joined on the kept one only, such
	// as a set of pinned keys `m.id == a.id`). They move into the domain, with the helpers' FROM
	// entries. `read` is the step's read of the relation, never part of the domain.
	struct ClosureDomain {
		std::vector<size_t> filters;
		std::vector<std::string> helpers;
	};

	static ClosureDomain ClosureDomainPart(const Rule &rule, const Head &head, const Node &filters, const Node *read,
	                                       const std::string &alias, const std::string &other_end);

	// The plan of a closure step (false: the rule is no such step); `direction` is fixed by the
	// first step (0 none yet, 1 forward, 2 backward), `domain` is the extended alias's concept.
	bool PlanClosureStep(const Rule &rule, const Head &head, const std::set<std::string> &own, GraphPlan &plan,
	                     int &direction, std::string &domain);

	// The plan of a step value(y) = value(a) + w (false: the rule is no such step).
	bool PlanLeastValueStep(const Rule &rule, const Head &head, const Writer &writer, const std::set<std::string> &own,
	                        GraphPlan &plan);

	std::optional<GraphPlan> PlanGraphRoad(const std::vector<size_t> &members);

	// Whether the target's one base rule derives the pairs of the one step's edges (GraphPlan); with
	// a filtered domain, those pairs whose kept end passes the domain's very filters.
	bool BaseIsEdges(const Target &target, const GraphPlan &plan);

	// Takes out of a base rule's body the filters on its kept end (and the helper aliases only they
	// use), as a step's domain is taken out (PlanClosureStep); true when they compile to the steps'
	// very domain query, so that the body left gives the pairs to restrict to the domain.
	bool SplitBaseDomain(const Rule &rule, const Head &head, Node &body, const GraphPlan &plan);

	// Takes a closure's domain out of a rule's body: the filters of `part` become the body of a query
	// over the kept alias and the helper aliases, which leave the body. A step's read (`read_index`)
	// leaves the body too, and so does its kept alias, which its edges do not use; a base rule keeps
	// it as the end of its pairs. None when an alias cannot be taken out.
	std::optional<Node> TakeDomain(const Rule &rule, Node &body, const ClosureDomain &part, const std::string &kept,
	                               std::optional<size_t> read_index);

	// Column types of a query's result.
	std::vector<duckdb_type> TypesOf(const std::string &sql);

	// Adds the edges of a step read as its BridgeEdges say: the bridge's rows whose two ends are keys
	// of their concepts (a row with a NULL end is no edge). False, with nothing added, when the
	// bridge's ends or the keys are not BIGINT; the compiled edges are read then.
	bool ReadBridgeEdges(const BridgeEdges &plan, bool backward, std::vector<WeightedEdge> &edges, TextCodes *codes);

	// Runs the graph road on a target whose full rows hold the base rows (none yet when the base
	// rows are the edges: they are added here); afterwards they hold the fixpoint. False, with
	// nothing written, when the data is outside the road's terms.
	//
	// The walks run on 64-bit keys: integer keys as they are, others (when every key of the
	// relation is text, or of a type whose text casts back to the same value: KeyReadAsText) by
	// their numbers in one TextCodes, given as each text is read and written back as the text, so
	// that text keys take the road at about the cost of integer keys.
	//
	// `base_values`, for least path values: a SELECT of the base values (s, v), read in place of the
	// full rows, which are then still empty.
	bool RunGraph(const GraphPlan &plan, Target &target, const std::string &base_values = std::string());
	// What a walk reads before it runs: its edges, and its base values or its domain and base rows.
	struct GraphRead {
		std::vector<duckdb_type> kept;
		duckdb_type node_type = DUCKDB_TYPE_INVALID;
		bool text = false;
		duckdb_type read_type = DUCKDB_TYPE_BIGINT;
		TextCodes text_codes;
		TextCodes *codes = nullptr;
		std::vector<WeightedEdge> edges;
		std::vector<std::pair<int64_t, double>> values;
		bool values_straight = false;
		// The column's values before the store, when read with the base values: none means there
		// is nothing to clear.
		std::optional<double> column_values;
		// Whether the base values were read with the last step's edges.
		bool base_read = false;
		bool base_usable = true;
		std::vector<KeyPair> base;
		std::vector<int64_t> domain_keys;
		// A key column cast to the type it is read in.
		std::string Key(const char *column) const;
		void AddValue(int64_t node, double value);
	};
	// The walk's edges, step by step (the base values ride on the last step's read).
	bool ReadWalkEdges(const GraphPlan &plan, const Target &target, const std::string &base_values, GraphRead &read);
	// The walk's start: the base values of a least-value walk, else the domain's keys and base rows.
	bool ReadWalkStart(const GraphPlan &plan, Target &target, const std::string &base_values, GraphRead &read);
	// Runs the walk and writes its rows: into the column, the bridge or the full work table.
	bool WriteWalk(const GraphPlan &plan, Target &target, const std::string &base_values, GraphRead &read);

	// Whether the relation is a value column whose values a semiring combines, so that the walk's
	// least values, one per entity, are its values as the store would set them from the full rows.
	static bool ValuesGoStraightIn(const Target &target);

	// The column's values set from the walk's (node, value) pairs, after its old values are cleared:
	// the store's two UPDATEs, the second reading the pairs where the walk left them (handed to it
	// as vesk_walk_values), without the full work table made, appended to and dropped, and without
	// a statement prepared for parameters. `codes`: the text keys' codes, when the keys are text.
	// `empty`: the column was found to hold no value in this transaction, before any write to it,
	// so there is nothing to clear.
	void SetValuesStraight(const Target &target, const std::vector<std::pair<int64_t, double>> &values,
	                       const TextCodes *codes, bool empty);

	// A HandedValues entry of the database's, for as long as this lives.
	struct HandedValuesEntry {
		HandedValuesEntry(DatabaseState &db, const DatabaseState::HandedValues &rows) : db_(db) {
			std::lock_guard<std::mutex> guard(db_.handed_values_mutex);
			number = ++db_.next_handed_values;
			db_.handed_values[number] = &rows;
		}
		~HandedValuesEntry() {
			std::lock_guard<std::mutex> guard(db_.handed_values_mutex);
			db_.handed_values.erase(number);
		}
		HandedValuesEntry(const HandedValuesEntry &) = delete;
		HandedValuesEntry &operator=(const HandedValuesEntry &) = delete;
		uint64_t number = 0;

	private:
		DatabaseState &db_;
	};

	void MakeWork(Target &target);

	// Whether the relation is a link bridge whose ends hold the keys as they are, so that the walk's
	// pairs are its rows.
	static bool PairsGoStraightIn(const Target &target);

	// Where the walk's pairs go: the full work table `into`, or (`into` empty) the bridge itself. The
	// bridge is stored as `Store` would store it from the work table: below kRemakeBridgeRows pairs
	// emptied and refilled in key order, from there made anew without a key when it is plain; a
	// bridge that is not plain, or that takes no appender, gets the pairs through the work table.
	class PairWriter {
	public:
		// `texts`: the codes of the text keys, as BulkAppender takes them.
		PairWriter(Evaluation &evaluation, Target &target, const std::string &into, BulkAppender<int64_t>::Texts texts)
		    : evaluation_(evaluation), target_(target), texts_(texts) {
			if (!into.empty()) {
				out_.emplace(evaluation.con_, into, texts_);
			}
		}
		void Add(int64_t first, int64_t second) {
			if (out_) {
				out_->Add(first, second);
				return;
			}
			pending_.push_back({first, second});
			if (static_cast<int64_t>(pending_.size()) >= kRemakeBridgeRows) {
				OpenLarge();
				Flush();
			}
		}
		void Close() {
			if (!out_) {
				if (texts_[0]) {
					const TextCodes &codes = *texts_[0];
					std::sort(pending_.begin(), pending_.end(), [&](const KeyPair &a, const KeyPair &b) {
						std::string_view a_first = codes.Text(a.first);
						std::string_view b_first = codes.Text(b.first);
						return a_first != b_first ? a_first < b_first : codes.Text(a.second) < codes.Text(b.second);
					});
				} else {
					std::sort(pending_.begin(), pending_.end());
				}
				OpenSmall();
				Flush();
			}
			out_->Close();
		}

	private:
		void Flush() {
			for (const KeyPair &pair : pending_) {
				out_->Add(pair.first, pair.second);
			}
			pending_.clear();
			pending_.shrink_to_fit();
		}
		bool OpenBridge() {
			const Mapping &m = target_.storage.mapping;
			try {
				out_.emplace(evaluation_.con_, nullptr, nullptr, m.table,
				             std::vector<std::string> {m.source_column, m.target_column}, texts_);
			} catch (const Error &) {
				return false;
			}
			target_.stored = true;
			return true;
		}
		void ThroughWork() {
			evaluation_.MakeWork(target_);
			out_.emplace(evaluation_.con_, target_.OverlayName('f'), texts_);
		}
		void OpenSmall() {
			evaluation_.EmptyBridge(target_.storage.mapping.table);
			if (!OpenBridge()) {
				ThroughWork();
			}
		}
		void OpenLarge() {
			const Mapping &m = target_.storage.mapping;
			if (evaluation_.PlainBridge(m) == BridgeDefinition::Other) {
				target_.not_plain = true;
				ThroughWork();
				return;
			}
			evaluation_.RemakeBridgeWithEnds(m);
			if (!OpenBridge()) {
				ThroughWork();
			}
		}

		Evaluation &evaluation_;
		Target &target_;
		BulkAppender<int64_t>::Texts texts_;
		std::optional<BulkAppender<int64_t>> out_;
		std::vector<KeyPair> pending_;
	};

	// A column of a work table: the stored column it takes its type from, and its name there.
	struct KeptColumn {
		std::string table;
		std::string column;
		std::string as;
	};

	// The columns of a target's work tables, from the stored relation.
	std::vector<KeptColumn> KeptColumns(const Target &target) const;

	// The SELECT that gives a work table its column types, from the stored relation.
	std::string TypedEmpty(const Target &target) const;

	// The column types of TypedEmpty(target), from the tables' definitions; where one of them is no
	// table (a view, say), from TypedEmpty's result.
	std::vector<duckdb_type> TypedEmptyTypes(const Target &target);

	// The columns of a target's work rows, quoted.
	static std::vector<std::string> QuotedWorkColumns(const Target &target);

	// The rows the rules `sources` derive for a round, as one FROM item and its WHERE: the rows with
	// a NULL column are no rows, unless the target creates entities (whose fields may be NULL).
	static std::string RoundCandidates(const Target &target, const std::vector<std::string> &sources);

	// The key columns of a target whose value a semiring combines.
	static std::vector<std::string> ValueKeys(const Target &target);

	// The condition (after TRUE) that leaves out a combined value equal to the semiring's zero.
	static std::string NotZero(const Target &target);

	// One combined value per key of the candidate rows (RoundCandidates).
	static std::string CombinedValues(const Target &target, const std::string &candidates);

	// The rows a base round of a target whose value a semiring combines adds: the combined values
	// of the candidates that are not the semiring's zero.
	static std::string ValueRows(const Target &target, const std::string &candidates);

	// The base round's rows of a target whose value a semiring combines, from the rules that do not
	// read the stratum's relations (Round with `only_base_rules`); empty when there are none.
	static std::string BaseValueRows(const Target &target);

	// Computes a round's rows of a target into the delta table `into` ('a' or 'b'); a semi-naive
	// round reads the other delta table. Returns the number of rows that change the full rows.
	// The base round starts from empty full rows. With `only_base_rules` it leaves out the rules
	// reading the stratum's relations, which the graph road has checked to join them: on empty
	// rows they derive nothing.
	int64_t Round(const Target &target, bool base, bool naive, char into, bool only_base_rules);

	// A recursive component of one link relation without values, whose rules each read it at most
	// once, is computed by one statement: a recursive CTE whose base term is the rules that do not
	// read the relation and whose recursive term is the others, each reading the CTE where the
	// rounds read the delta table. DuckDB runs it semi-naively as the rounds do (each step reads the
	// rows the step before added; UNION keeps the rows not derived before), so the rows are the
	// rounds' rows, without a statement per round. A rule reading the relation twice needs the full
	// rows beside the delta, and values or entity creations may never stop growing (the rounds'
	// divergence check stops them), so those stay on the rounds; so does an evaluation with a bound
	// on its rounds, which the CTE cannot keep.
	bool OneStatement(const Stratum &stratum, const std::vector<size_t> &members, bool naive) const;

	// A step of two sides around the one read of the relation, R(x, y) :- <side x, a>, R(a, b),
	// <side y, b> (same generation's parent(x, a), sg(a, b), parent(y, b)), or with the read the
	// other way round (R(b, a)): every other filter and variable belongs to one side, and each side's
	// variables have no other use. Each side compiles once into its pairs (x, a) and (y, b), a
	// MATERIALIZED CTE of the statement (added to `ctes`; one for both when they compile to one
	// text), and the step joins the relation's rows with them: the entity tables of the four
	// variables are joined once, where the compiled step joins them again in every round of the
	// recursion. The rows are the step's: the sides' pairs are its bindings of (x, a) and (y, b),
	// and the relation's two columns are tied to a and b as its join ties them. Empty when the step
	// has another shape (it is then compiled as it is). `sides_read` takes each side's text with the
	// name of its CTE.
	std::string TwoSidedStep(const Target &target, const Writer &writer, size_t step, std::vector<std::string> &ctes,
	                         std::map<std::string, std::string> &sides_read);

	// A base rule of two sides meeting at one variable, R(x, y) :- <side x, p>, <side y, p> (same
	// generation's parent(x, p), parent(y, p)), each side compiling to the text of a side that a step
	// reads apart (`sides_read`, TwoSidedStep's): its rows are the pairs of those sides' CTEs that meet
	// at p, where the compiled rule joins the entity tables of x, p and y again. The rows are the
	// rule's: each CTE is the side's own query, and its column t holds p's key there. Every filter
	// must use exactly one of x and y, and the rule no other variable. Empty for any other shape.
	std::string TwoSidedBase(const Target &target, const Writer &writer,
	                         const std::map<std::string, std::string> &sides_read);

	// Splits the filters of a body, all but `read`, between two sides, each seeded with its pair of
	// aliases: a filter joins the side whose aliases it uses, with the other aliases it uses. False
	// when a filter uses both sides' aliases or neither's, an alias is on no side or on both, or an
	// alias has a use outside its FROM entry, its side's filters and (for the four seeded ones) its
	// one place in the head or the read. `picked` takes each side's filter indexes, `sides` its aliases.
	static bool SplitSides(const Rule &rule, const Node &filters, const Node *read,
	                       const std::vector<std::pair<std::string, std::string>> &pairs,
	                       std::vector<std::vector<size_t>> &picked, std::vector<std::set<std::string>> &sides);

	// The statement of OneStatement: the full rows of the component into its work table. The CTE
	// takes the name of delta table 'a', which the rules' delta queries read; a step of two sides
	// (TwoSidedStep) reads its sides' pairs from CTEs before it, and so does a base rule made of
	// those sides (TwoSidedBase).
	// Whether a base rule writes the relation (one that does not read it).
	static bool HasBaseRule(const Target &target);

	// The one statement of OneStatement: an INSERT of the relation's rows into the full work table,
	// or, with `make`, the work table made with them (its columns of TypedEmpty's types, as
	// MakeWork makes it: the rows are appended to TypedEmpty's none, so that one statement does
	// both; the rows are entity keys of the concepts that TypedEmpty reads the types from). A
	// component without a base rule reads the work table in its base term, so it needs `make` false.
	std::string OneStatementSql(const Target &target, bool make = false);

	// Adds the round's rows (delta table `from`) to the full rows, replacing the values they
	// improve; a naive round's rows replace the full rows.
	void Promote(const Target &target, bool naive, char from);

	// Two different rows derived for one identity are a conflict in the rules (two rules, or one
	// rule over several matches, give the entity different fields), never a choice the evaluator
	// makes; without this check the first row would win or the insert would break the key.
	void RefuseTwoRowsForOneEntity(const Target &target, const std::string &rows);

	// Whether the relation holds one value per key (a column, or a valued bridge keyed by its ends),
	// so that, without a semiring to combine them, a second value derived for a key is a conflict.
	static bool OneValuePerKey(const Target &target);

	// Without a semiring the rules give each key of such a relation one value. A key given two is a
	// conflict in the rules, never a choice the evaluator makes; in a recursion it is also how a value
	// that grows along a cycle shows (a longer path, a larger sum, round after round), which would
	// otherwise never stop. Checked on the full rows after each round of a recursive component, and
	// before a valued bridge is stored (its key would refuse the second row).
	void RefuseSecondValue(const Target &target);

	// What a bridge table's definition is, when it is its columns, NOT NULL on its two ends (keyed:
	// a primary key over them) and nothing a table made anew from its columns would lose: no other
	// constraint, no default or generated column, no index, no comment or tag, no foreign key of
	// another table pointing at it. A temporary table is not in the current database, so it is
	// never plain here.
	enum class BridgeDefinition { Other, Unkeyed, Keyed };
	// One statement reads what the catalog holds about the table: each constraint on it or pointing
	// at it (a foreign key of another table), with whether it is on this table and whether its
	// columns are the ends, and a row for a column or table detail a table made anew would lose (a
	// default, a comment, a tag, an index beyond the one a primary key makes, which shows in the
	// table's index count). The constraints are told apart here rather than by a CASE in the
	// statement, and each catalog function is read once: DuckDB's planning of the statement costs
	// more than reading the catalog (as one CASE over duckdb_constraints() plus duckdb_indexes() the
	// check took 3.5 ms, 2.6 ms so).
	// The same statement tells whether the table's definition spells a collation (its description's
	// types leave it out), so that a plain bridge of its two ends alone is made anew by one CREATE
	// with them NOT NULL (NoteEndsDefinition, RemakeBridgeWithEnds); and the marks Run waits for ride
	// on it (TakePendingMarks): it comes before the first write of a table they count.
	BridgeDefinition PlainBridge(const Mapping &m);

	// Notes the CREATE that makes the bridge anew as a table of its two ends NOT NULL, when its
	// columns are those two and of built-in types that their names spell whole (no width, no
	// collation: the caller has seen that the definition spells none), read from the table's
	// description (no statement); nothing otherwise, and RemakeBridgeWithEnds makes it from its
	// columns then.
	void NoteEndsDefinition(const Mapping &m);

	// Replaces the stored rows of the relation with the full rows; returns the number of entities
	// created (0 for every other relation).
	int64_t Store(const Target &target);
	// The rows of entities the rules create, reconciled with the ledger of those they created.
	int64_t StoreCreated(const Target &target);
	// A column of the owner's table set from the derived rows (`by` the key, `value` the value).
	void SetColumnFromRows(const Target &target, const std::string &table, const std::string &key,
	                       const std::string &column, const std::string &by, const std::string &value);
	// A link bridge's rows replaced by the derived ones.
	int64_t StoreBridge(const Target &target);

	static CreatedLedger LedgerOf(const Target &target);

	// The ledgers of the entity creations of the stratum, with the creations writing each.
	std::map<std::string, std::vector<size_t>> CreatedTables(const std::vector<size_t> &members) const;

	// A recursive component that reads the entities it creates starts from the data's own rows: what
	// it created before leaves the table for the evaluation (else a created row could keep itself,
	// along a cycle of the rules), and the rows it creates again take back their other columns.
	void HideCreated(const std::map<std::string, std::vector<size_t>> &tables);
	void RestoreCreated(const std::map<std::string, std::vector<size_t>> &tables);
	static std::string HiddenName(size_t number);

	// Whether an entity creation of the stratum sets a field to a computed value rather than to a value
	// read from the data (a column, a variable, a constant): only such a creation can make new values,
	// and with them new entities, on every pass.
	bool CreationsComputeFields(const std::vector<size_t> &members) const;

	// Whether a relation of several values per key, without a semiring, is given computed values by
	// one of its writers (see kMaxGrowingRounds).
	bool ComputesValuesOfSeveral(const std::vector<size_t> &members) const;

	// A value read as it is (a column, a variable, a constant), not computed.
	static bool ReadFromTheData(const Node *value);

	// The rows derived so far by the targets of one stratum.
	int64_t DerivedRows(const std::vector<size_t> &members);

	// One stratum of RunInserts. `grown` holds the relations that gained rows so far, each as a
	// relationship over its new rows; the stratum's relations that gain rows join it. The rows the
	// stratum derives from the new rows (each read of a grown relation in turn on its new rows, the
	// other reads on all rows) that its relations do not hold yet are appended to them, and a
	// recursive stratum runs semi-naive rounds from those until a round adds nothing. Temporary tables
	// that outlive the stratum go to `made`.
	void RunStratumFromInserts(const Stratum &stratum, const std::vector<std::pair<size_t, size_t>> &heads,
	                           std::map<std::string, RelationshipInfo> &grown, std::vector<std::string> &made);
	// The queries that bring a stratum up to date from inserted rows: per target those deriving from
	// the new rows (`seeds`) and, per delta table, the rounds' (`rounds`); per writer, how many reads
	// of the stratum's own relations its body has.
	struct InsertQueries {
		std::map<size_t, std::vector<std::string>> seeds;
		std::map<size_t, std::array<std::vector<std::string>, 2>> rounds;
		std::map<const Writer *, size_t> own_reads;
	};
	InsertQueries CompileFromInserts(const Stratum &stratum, const std::vector<size_t> &members,
	                                 const std::map<std::string, RelationshipInfo> &grown);
	// The rows of `sources` that the relation does not hold.
	static std::string NotHeld(const Target &target, const std::vector<std::string> &sources);
	// One relation whose rules each read it at most once: its new rows stored by one statement.
	// False, having written nothing, for any other stratum.
	bool StoreLinearFromInserts(size_t t, InsertQueries &queries, const std::vector<std::pair<size_t, size_t>> &heads,
	                            std::map<std::string, RelationshipInfo> &grown, std::vector<std::string> &made);
	// The rounds from the inserted rows, through delta tables, until no round adds a row.
	void RoundsFromInserts(const Stratum &stratum, const std::vector<size_t> &members, InsertQueries &queries,
	                       std::map<std::string, RelationshipInfo> &grown, std::vector<std::string> &made);

	// Whether a recursive stratum that the new rows of `inputs` may reach (through the strata between)
	// is one the graph road walks whole again in less time than the steps from the new rows take:
	// decided before any statement, from the rules alone.
	bool WalkedWholeAgain(const std::map<std::string, Storage> &inputs);

	// The targets the heads (rule, head) write, each once; a head becomes its target's writer at its
	// first use only.
	std::vector<size_t> MembersOf(const std::vector<std::pair<size_t, size_t>> &heads);

	// Whether two mappings keep a relation in the same columns of their table.
	static bool SameColumns(const Mapping &a, const Mapping &b);

	// The relationship over a target's new rows (work table 'n'), for the strata after it.
	static RelationshipInfo NewRows(const Target &target);

	// Whether a rule other than the writers `heads` reads the relation `key`.
	bool ReadLater(const std::string &key, const std::vector<std::pair<size_t, size_t>> &heads) const;

	// Evaluates the heads (rule, head) of one stratum.
	void RunStratum(const Stratum &stratum, const std::vector<std::pair<size_t, size_t>> &heads);
	// What a stratum's evaluation decided before its passes: its members, its rounds' kind and bounds,
	// and the graph road's plan.
	struct StratumRun {
		std::vector<size_t> members;
		bool naive = false;
		bool creates = false;
		bool invents = false;
		bool grows = false;
		std::optional<GraphPlan> graph;
	};
	// The start of a pass: the work tables, then the graph road or the one statement where they
	// take the stratum. True when the stratum's rows are computed; `based` when the base round ran.
	bool StartPass(const Stratum &stratum, const StratumRun &run, bool &based);
	// The rounds of a pass until nothing changes (or the graph road takes over after the base round).
	void RunRounds(const Stratum &stratum, const StratumRun &run, bool based);
	// Refuses rounds past the bounds of a stratum that does not settle.
	void CheckRounds(const StratumRun &run, int64_t rounds);

	duckdb_connection con_;
	std::shared_ptr<const CompileCatalog> catalog_;
	Resolver resolver_;
	std::optional<int64_t> round_cap_;
	int64_t max_iterations_;
	// Components that fit it are evaluated on the graph road (see GraphPlan).
	bool graph_road_;
	size_t threads_;
	std::vector<Rule> rules_;
	// Prepare's: what each rule reads and writes, the strata, and the heads writing each relation.
	std::vector<RuleRelations> relations_;
	std::vector<Stratum> strata_;
	std::map<std::string, std::vector<std::pair<size_t, size_t>>> writers_;
	std::vector<Target> targets_;
	// RunInserts: the rows of the tables the rules read, at the marks, and the mapping each relation
	// that gained rows was read through.
	int64_t input_rows_ = 0;
	std::map<std::string, Mapping> grown_from_;
	// MembersOf: the target each head (rule, head) writes.
	std::map<std::pair<size_t, size_t>, size_t> target_of_;
	std::map<std::string, size_t> index_;
	// ReadMarks's: the lower-cased bridges the rules write that held no rows as the evaluation began
	// and were not emptied since (EmptyBridge).
	std::set<std::string> empty_bridges_;
	// PlainBridge's: the CREATE that makes a plain link bridge of its two ends anew, by lower-cased
	// table (RemakeBridgeWithEnds).
	std::map<std::string, std::string> ends_definition_;
	// Run's marks while they wait for the read that takes them (TakePendingMarks).
	InputMarks *pending_marks_ = nullptr;
	DatabaseState &db_;
	std::string current_;
	std::unique_ptr<PreparedStatements> statements_;
};

} // namespace eval
} // namespace datalog
} // namespace vesk
