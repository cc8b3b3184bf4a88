// Evaluation of a program: its strata in dependency order, the targets each head writes, the
// compile of the rule bodies, and the evaluation from inserted rows.
#include "datalog/datalog_evaluation.hpp"

namespace vesk {
namespace datalog {
namespace eval {

// The lambda takes an unsigned char because tolower is undefined for negative values. RunInserts
// and SameColumns compare table names in this form.
std::string Lower(std::string text) {
	std::transform(text.begin(), text.end(), text.begin(),
	               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	return text;
}

// Builds the error and leaves the throw to the caller. Invalid UTF-8, which may come from names or
// data quoted in a message, is escaped first.
Error Failure(const std::string &message) {
	return Error(wire::EscapeInvalidUtf8(message));
}

std::vector<Read> RelationReads(const Rule &rule, const Resolver &resolver) {
	std::vector<Read> out;
	for (Read &read : rule.Reads()) {
		Storage storage = resolver.Resolve(read.concept_name, read.member);
		// An identity column that resolves to no storage is not a relation that rules could write,
		// so reading it creates no dependency between strata. Other unknown reads are kept.
		if (storage.kind == StorageKind::Unknown && resolver.IsIdentityColumn(read.concept_name, read.member)) {
			continue;
		}
		out.push_back(std::move(read));
	}
	return out;
}

// A creation gives one key per column it sets, any other head exactly one. Prepare files the head
// under the first key, so a creation has to name at least one column.
std::vector<std::string> HeadKeys(const Rule &rule, const Head &head, const Resolver &resolver) {
	std::vector<std::string> keys;
	if (head.kind == HeadKind::Create) {
		auto info = resolver.Concept(head.concept_name);
		for (const std::string &column : head.columns) {
			Storage storage = resolver.Resolve(head.concept_name, column);
			// A column without storage of its own still needs a distinct key for ordering the
			// rules: column name of table person becomes C:person.name.
			if (storage.kind == StorageKind::Unknown && info) {
				storage.key = "C:" + info->table + "." + column;
			}
			keys.push_back(storage.key);
		}
	} else {
		keys.push_back(resolver.Resolve(head.concept_name, head.member).key);
	}
	return keys;
}

// Walks with an explicit stack, since recursion on the very deep trees it looks for could exhaust
// the call stack. A root alone has depth 1.
size_t TreeDepth(const Node &root) {
	size_t deepest = 0;
	std::vector<std::pair<const Node *, size_t>> stack {{&root, 1}};
	while (!stack.empty()) {
		auto item = stack.back();
		stack.pop_back();
		deepest = std::max(deepest, item.second);
		for (const Node &child : item.first->children) {
			stack.push_back({&child, item.second + 1});
		}
	}
	return deepest;
}

// Has the signature pthread_create wants and is also called directly. An exception may not leave a
// thread's start function, so it is kept in the job and rethrown by CompileBody on the calling
// thread.
void * RunCompileJob(void *data) {
	auto *job = static_cast<CompileJob *>(data);
	try {
		compile::CompileOptions options;
		options.no_asserted_key_elimination = true;
		job->sql = compile::CompileWireTree(*job->tree, *job->catalog, options).sql;
	} catch (...) {
		job->error = std::current_exception();
	}
	return nullptr;
}

// Compiles one rule body. Trees up to 48 levels are compiled on the caller's stack; deeper ones
// get a thread with 64 MiB (64 << 20 bytes) so that recursion in the compiler has room. A failure
// comes back with the rule's name in front.
std::string CompileBody(const std::string &rule_name, const Node &tree, const CompileCatalog &catalog) {
	constexpr size_t kInlineDepth = 48;
	constexpr size_t kStackBytes = 64u << 20;
	CompileJob job {&tree, &catalog, {}, nullptr};
	if (TreeDepth(tree) <= kInlineDepth) {
		RunCompileJob(&job);
	} else {
		pthread_attr_t attr;
		pthread_t thread;
		bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kStackBytes) == 0 &&
		               pthread_create(&thread, &attr, RunCompileJob, &job) == 0;
		pthread_attr_destroy(&attr);
		if (!started) {
			throw Failure("vesk: could not start the compiler's thread");
		}
		// The job lives on this stack frame, so the thread has to end before it is read or the
		// function returns.
		pthread_join(thread, nullptr);
	}
	if (job.error) {
		try {
			std::rethrow_exception(job.error);
		} catch (const std::exception &e) {
			throw Failure(error_kinds::kDatalogRule.marker + rule_name + "': " + e.what());
		}
	}
	return job.sql;
}

Node MakeNode(NodeType type, std::string name, std::string value) {
	Node node;
	node.type = type;
	node.name = std::move(name);
	node.value = std::move(value);
	return node;
}

// The expression is the alias node's single child; CandidateQuery relies on that when it looks at
// children[0].
Node Projection(const std::string &alias, Node expression) {
	Node node = MakeNode(NodeType::ALIAS, alias);
	node.children.push_back(std::move(expression));
	return node;
}

Evaluation::Evaluation(duckdb_connection con, const catalog::CatalogSnapshot &snapshot, std::optional<int64_t> round_cap,
           bool graph_road, size_t threads, DatabaseState &db) : con_(con), catalog_(compile::MakeCatalogAdapter(snapshot)), resolver_(*catalog_),
      round_cap_(round_cap), max_iterations_(round_cap.value_or(kDefaultMaxIterations)), graph_road_(graph_road),
      threads_(threads), db_(db) {
	// A rule's position in rules_ is its identity from here on: heads are passed round as pairs of
	// rule index and head index.
	for (const auto &entry : snapshot.datalog_rules) {
		rules_.push_back(ParseRule(entry.first, entry.second));
	}
}

// Evaluates each stratum in dependency order from the stored data. Whatever fails, the transaction
// is rolled back and the error goes on to the caller.
void Evaluation::Run(InputMarks *marks) {
	Prepare();
	// One transaction for the whole program: a stratum that fails leaves every relation as it was
	// before the evaluation, those of the strata before it included, so that a refused rule
	// leaves nothing half-written behind.
	Exec("BEGIN TRANSACTION");
	try {
		// Read before any write, with the row counts of the bridges the rules write: the rules
		// write none of the tables marked, and a bridge found empty needs no DELETE before its
		// store (TakePendingMarks).
		pending_marks_ = marks;
		for (const Stratum &stratum : strata_) {
			RunStratum(stratum, HeadsOf(stratum));
		}
		// If no statement of the strata took the marks on its way, they are read here, still
		// inside the transaction.
		TakePendingMarks();
		Exec("COMMIT");
	} catch (...) {
		// Clearing the pointer keeps a later statement from filling the caller's marks after a
		// failed run.
		pending_marks_ = nullptr;
		Rollback();
		throw;
	}
}

// Tries to bring the relations up to date from the inserted rows alone. False means nothing was
// changed and the caller has to evaluate as a whole; true means the work is committed and the
// marks moved forward. Other errors are rethrown after the rollback.
bool Evaluation::RunInserts(const std::set<std::string> &tables, InputMarks &marks) {
	Prepare();
	std::map<std::string, Storage> inputs;
	std::set<std::string> found;
	for (const auto &entry : InputReads()) {
		std::string table = Lower(entry.second.mapping.table);
		if (tables.count(table)) {
			inputs.emplace(entry.first, entry.second);
			found.insert(table);
		}
	}
	// Each named table has to be one the rules read as input. A single name without a match ends
	// the attempt.
	if (found.size() != tables.size()) {
		return false;
	}
	for (const std::string &table : tables) {
		if (!marks.count(table)) {
			return false;
		}
	}
	// The sum of the row counts in the marks serves as the size of the input when WalkedWholeAgain
	// weighs the two roads.
	input_rows_ = 0;
	for (const auto &mark : marks) {
		input_rows_ += mark.second.first;
	}
	if (WalkedWholeAgain(inputs)) {
		return false;
	}
	Exec("BEGIN TRANSACTION");
	std::vector<std::string> made;
	try {
		// The rows inserted since the marks: those after the largest rowid then, provided the rows
		// up to it are exactly as many as the table held.
		std::map<std::string, std::string> new_rows;
		InputMarks now;
		for (const std::string &table : tables) {
			auto mark = marks.at(table);
			std::vector<TextRow> rows = QueryText(
			    con_, "SELECT count(*) FILTER (WHERE rowid <= " + std::to_string(mark.second) +
			              "), count(*), coalesce(max(rowid), -1) FROM " + QuoteIdentifier(table));
			// A mark holds the row count and the largest rowid. With the mark {100, 99} and five
			// inserts, 100 rows lie up to rowid 99 and 105 in total, so the new ones are those
			// above 99. Had an old row been deleted, 99 would not equal 100 and the attempt would
			// end.
			if (rows.empty() || rows[0].size() < 3 || !rows[0][0] || std::stoll(*rows[0][0]) != mark.first) {
				throw NotFromInserts();
			}
			now[table] = {std::stoll(*rows[0][1]), std::stoll(*rows[0][2])};
			// An equal total means no insert into this table, so it gets no temporary table and
			// does not count as grown.
			if (now[table].first == mark.first) {
				continue;
			}
			std::string name = "__vesk_dl_i" + std::to_string(new_rows.size());
			Exec("CREATE OR REPLACE TEMP TABLE " + QuoteIdentifier(name) + " AS SELECT * FROM " +
			     QuoteIdentifier(table) + " WHERE rowid > " + std::to_string(mark.second));
			made.push_back(QuoteIdentifier(name));
			new_rows[table] = name;
		}
		// The relations that gained rows, each with where its new rows are.
		std::map<std::string, RelationshipInfo> grown;
		for (const auto &input : inputs) {
			auto rows = new_rows.find(Lower(input.second.mapping.table));
			if (rows != new_rows.end()) {
				RelationshipInfo info {input.second.target, input.second.mapping};
				// The mapping keeps its columns and gets the temporary table's name, so a rule
				// compiled against it reads just the new rows. The original mapping goes to
				// grown_from_ for the later column check.
				info.mapping->table = rows->second;
				grown.emplace(input.first, std::move(info));
				grown_from_[input.first] = input.second.mapping;
			}
		}
		for (const Stratum &stratum : strata_) {
			// A stratum adds its own targets to the grown relations when they gain rows, so
			// changes travel from stratum to stratum through this map.
			if (!grown.empty()) {
				RunStratumFromInserts(stratum, HeadsOf(stratum), grown, made);
			}
		}
		for (const std::string &table : made) {
			Exec("DROP TABLE IF EXISTS " + table);
		}
		Exec("COMMIT");
		for (const auto &entry : now) {
			// Moved forward only after COMMIT: a failure before it leaves the old marks, which
			// still describe the tables as they are after the rollback.
			marks[entry.first] = entry.second;
		}
		return true;
	} catch (const NotFromInserts &) {
		Rollback();
		return false;
	} catch (...) {
		Rollback();
		throw;
	}
}

// Lets go of the prepared statements before ending the transaction. An error of ROLLBACK itself is
// swallowed so that it cannot hide the one that led here.
void Evaluation::Rollback() {
	statements_.reset();
	try {
		Execute(con_, "ROLLBACK");
	} catch (...) {
	}
}

// Works out what each rule reads and writes, orders the rules into strata and files each head
// under its first key. Run and RunInserts both start here; strata_, writers_ and relations_ are
// replaced as a whole, so calling it again adds nothing twice.
void Evaluation::Prepare() {
	std::vector<RuleRelations> relations;
	for (const Rule &rule : rules_) {
		RuleRelations r;
		r.name = rule.name;
		for (const Head &head : rule.heads) {
			r.head_writes.push_back(HeadKeys(rule, head, resolver_));
			if (head.kind != HeadKind::Create) {
				r.labels.push_back({r.head_writes.back()[0], head.Path()});
			}
		}
		for (const Read &read : RelationReads(rule, resolver_)) {
			std::string key = resolver_.Resolve(read.concept_name, read.member).key;
			r.reads.push_back({key, read.kind});
			r.labels.push_back({key, read.Path()});
		}
		relations.push_back(std::move(r));
	}
	// Runs before Stratify so that two rules in conflict over a column are reported by name,
	// whatever the ordering would make of them.
	RefuseColumnsOfCreatedEntities(relations);
	strata_ = Stratify(relations);
	writers_.clear();
	for (size_t r = 0; r < rules_.size(); r++) {
		for (size_t h = 0; h < rules_[r].heads.size(); h++) {
			writers_[relations[r].head_writes[h].at(0)].push_back({r, h});
		}
	}
	relations_ = std::move(relations);
}

std::vector<std::pair<size_t, size_t>> Evaluation::HeadsOf(const Stratum &stratum) const {
	std::vector<std::pair<size_t, size_t>> heads;
	for (const std::string &key : stratum.relations) {
		auto found = writers_.find(key);
		if (found != writers_.end()) {
			heads.insert(heads.end(), found->second.begin(), found->second.end());
		}
	}
	// Sorting by rule and then head makes the order of the targets follow the rules, not the order
	// of the relations in the stratum.
	std::sort(heads.begin(), heads.end());
	return heads;
}

// Sends a statement after taking any pending marks, which have to be read before the first write.
// The return value is a real count only while prepared statements exist; outside the rounds it is
// 0, so code that needs a count there calls Inserted.
int64_t Evaluation::Count(const std::string &sql) {
	TakePendingMarks();
	try {
		if (statements_) {
			return statements_->Run(sql);
		}
		Execute(con_, sql);
		return 0;
	} catch (const Error &e) {
		throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
	}
}

// Before a stratum has set current_, messages name what the rules write. The set sorts the names
// and drops repeats.
std::string Evaluation::Subject() const {
	if (!current_.empty()) {
		return current_;
	}
	std::set<std::string> written;
	for (const Rule &rule : rules_) {
		for (const Head &head : rule.heads) {
			// An entity-creating head writes its concept's table.
			written.insert(head.kind == HeadKind::Create ? head.concept_name : head.Path());
		}
	}
	return "{" + Join(std::vector<std::string>(written.begin(), written.end()), ", ") + "}";
}

void Evaluation::Exec(const std::string &sql) {
	Count(sql);
}

// Reads the count from the first cell of the result and takes an empty or NULL one as 0. With
// marked false the pending marks stay pending, which is for statements that write no stored table.
int64_t Evaluation::Inserted(const std::string &sql, bool marked) {
	if (marked) {
		TakePendingMarks();
	}
	std::vector<TextRow> rows;
	try {
		rows = QueryText(con_, sql);
	} catch (const Error &e) {
		throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
	}
	return rows.empty() || rows[0].empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
}

void Evaluation::Refuse(const Rule &rule, const std::string &what) const {
	throw Failure(error_kinds::kDatalogRule.marker + rule.name + "': " + what);
}

// Two passes: the first collects the columns creations set, the second looks for other heads on
// those columns. If one rule creates person with name and another sets person.name, both are named
// in the error. Two creations on one column are let through here.
void Evaluation::RefuseColumnsOfCreatedEntities(const std::vector<RuleRelations> &relations) const {
	std::map<std::string, std::pair<size_t, std::string>> created;
	for (size_t r = 0; r < rules_.size(); r++) {
		for (size_t h = 0; h < rules_[r].heads.size(); h++) {
			if (rules_[r].heads[h].kind == HeadKind::Create) {
				for (const std::string &key : relations[r].head_writes[h]) {
					created.emplace(key, std::make_pair(r, rules_[r].heads[h].concept_name));
				}
			}
		}
	}
	for (size_t r = 0; r < rules_.size(); r++) {
		for (size_t h = 0; h < rules_[r].heads.size(); h++) {
			const Head &head = rules_[r].heads[h];
			auto found = created.find(relations[r].head_writes[h].at(0));
			if (head.kind == HeadKind::Create || found == created.end()) {
				continue;
			}
			// Not a shape the evaluator lacks (a refusal of one rule), but a conflict between two.
			throw Failure("vesk: Datalog rules '" + rules_[r].name + "' and '" + rules_[found->second.first].name +
			              "' both write " + head.Path() + ": the second sets it on the " + found->second.second +
			              " entities it creates; one column takes one writer: set it in one of the rules");
		}
	}
}

// Refuse throws, so the value is present when it is dereferenced.
ConceptInfo Evaluation::ConceptOf(const Rule &rule, const std::string &concept_name) const {
	auto info = resolver_.Concept(concept_name);
	if (!info) {
		Refuse(rule, "the concept '" + concept_name + "' is not registered");
	}
	return *info;
}

std::string Evaluation::SingleKey(const Rule &rule, const std::string &concept_name) const {
	ConceptInfo info = ConceptOf(rule, concept_name);
	if (info.keys.size() != 1) {
		Refuse(rule, "a head on '" + concept_name +
		                 "', whose identity has several key columns, is not supported by the evaluator yet");
	}
	return info.keys[0];
}

// An entity stands in a query as its key column under the variable's alias, which is why a concept
// with several key columns is refused in SingleKey.
Node Evaluation::KeyOf(const Rule &rule, const std::string &alias) const {
	return MakeNode(NodeType::COLUMN, SingleKey(rule, rule.aliases.at(alias)), alias);
}

// Finds or makes the target a head writes and adds the head to its writers. Each call appends a
// writer, so it must run once per head; MembersOf remembers the result for that reason. Heads of
// different rules with the same id share one target.
Target & Evaluation::TargetFor(size_t rule_index, size_t head_index) {
	const Rule &rule = rules_[rule_index];
	const Head &head = rule.heads[head_index];
	Writer writer {rule_index, head_index, false, {}, {}};
	Target target;
	if (head.kind == HeadKind::Create) {
		ConceptInfo info = ConceptOf(rule, head.concept_name);
		// A creation of id and name in table person gets the id E:person|id,name, so creations
		// that set different columns are different targets even on one table.
		target.id = "E:" + info.table + "|" + Join(head.columns, ",");
		target.columns = head.columns;
		target.created_table = info.table;
		target.created_keys = info.keys;
	} else {
		Storage storage = resolver_.Resolve(head.concept_name, head.member);
		target.id = storage.key;
		bool link_store = storage.kind == StorageKind::Bridge || storage.kind == StorageKind::ForeignKey ||
		                  storage.kind == StorageKind::ForeignKeyOnTarget;
		bool value_store = storage.kind == StorageKind::Column || storage.kind == StorageKind::ValueBridge;
		if (storage.kind == StorageKind::Bridge && !storage.mapping.index_columns.empty()) {
			Refuse(rule, "the head writes " + head.Path() +
			                 ", a bridge with index columns, which the evaluator does not write yet");
		}
		bool weighted_bridge = storage.kind == StorageKind::Bridge && !storage.mapping.value_column.empty();
		switch (head.kind) {
		case HeadKind::Link:
			if (!link_store || weighted_bridge) {
				Refuse(rule, "the link head writes " + head.Path() +
				                 ", which is not a relationship stored in a bridge table without values or in a "
				                 "foreign key");
			}
			target.has_t = true;
			break;
		case HeadKind::WeightedLink:
			if (!weighted_bridge) {
				Refuse(rule, "the weighted head writes " + head.Path() +
				                 ", which is not a relationship stored in a bridge table with a value column");
			}
			target.has_t = true;
			target.has_v = true;
			break;
		case HeadKind::SetValue:
			if (value_store) {
				target.has_v = true;
			} else if (link_store && !weighted_bridge) {
				// Setting a relationship to a value means the value is the other entity's key. It
				// therefore goes to column t, and the target has the same shape as one written by
				// a link head.
				target.has_t = true;
				writer.value_is_target = true;
			} else {
				Refuse(rule, "the head sets " + head.Path() + ", which is not a registered property or relationship");
			}
			break;
		case HeadKind::Create:
			break;
		}
		target.storage = std::move(storage);
	}
	auto found = index_.find(target.id);
	if (found == index_.end()) {
		// The number is the target's position in targets_ and is what the member lists hold.
		target.number = targets_.size();
		index_.emplace(target.id, targets_.size());
		targets_.push_back(std::move(target));
		found = index_.find(targets_.back().id);
	}
	Target &existing = targets_[found->second];
	// Rules that share a target fill the same work tables, so they have to agree on which of the
	// columns t and v exist.
	if (existing.has_t != target.has_t || existing.has_v != target.has_v) {
		Refuse(rule, "its head writes " + head.Path() + " in a different shape than the other rules writing it");
	}
	if (rule.semiring && existing.has_v) {
		// Values of several rules are combined with one addition, so two rules with different ones
		// cannot write the same target. A rule without a semiring leaves the one already set.
		if (existing.semiring && existing.semiring->add_op != rule.semiring->add_op) {
			Refuse(rule, "its semiring adds with " + rule.semiring->add_op + " while another rule writing " +
			                 head.Path() + " adds with " + existing.semiring->add_op);
		}
		existing.semiring = rule.semiring;
	}
	existing.writers.push_back(std::move(writer));
	return existing;
}

// Turns a rule body into the query of the rows one head derives. A creation projects c0, c1 and so
// on in column order; other heads project the owner's key as s, then t for a target entity and v
// for a value.
Node Evaluation::CandidateQuery(const Rule &rule, const Head &head, const Writer &writer) const {
	Node query = rule.Body();
	std::vector<Node> projections;
	auto value = [&](size_t column) -> Node {
		const Node *node = rule.HeadValue(head, column);
		if (!node) {
			// A creation column without a value in the rule is projected as NULL, so the number of
			// columns stays that of the head.
			return MakeNode(NodeType::CONSTANT, "", "NULL");
		}
		// A concept variable as a value stands for the entity: its key.
		if (node->type == NodeType::VARIABLE && node->children.empty() && rule.aliases.count(node->name)) {
			return KeyOf(rule, node->name);
		}
		return *node;
	};
	if (head.kind == HeadKind::Create) {
		for (size_t i = 0; i < head.columns.size(); i++) {
			projections.push_back(Projection("c" + std::to_string(i), value(i)));
		}
	} else {
		projections.push_back(Projection("s", KeyOf(rule, head.owner)));
		if (head.kind == HeadKind::Link || head.kind == HeadKind::WeightedLink) {
			projections.push_back(Projection("t", KeyOf(rule, head.target)));
		}
		if (writer.value_is_target) {
			projections.push_back(Projection("t", value(0)));
		} else if (head.kind == HeadKind::WeightedLink || head.kind == HeadKind::SetValue) {
			projections.push_back(Projection("v", value(0)));
		}
	}
	// An aggregate head value's own keys (its per) group the body, as the query road lifts them.
	std::vector<Node> keys;
	for (const Node &projection : projections) {
		const Node &value = projection.children[0];
		if (value.type != NodeType::FUNCTION_CALL) {
			continue;
		}
		for (const Node &child : value.children) {
			if (child.type == NodeType::GROUP_BY) {
				keys.insert(keys.end(), child.children.begin(), child.children.end());
			}
		}
	}
	if (!keys.empty()) {
		auto group = std::find_if(query.children.begin(), query.children.end(),
		                          [](const Node &child) { return child.type == NodeType::GROUP_BY; });
		if (group == query.children.end()) {
			query.children.push_back(MakeNode(NodeType::GROUP_BY));
			// The push may move the children in memory, so the iterator is taken again instead of
			// reusing the old one.
			group = query.children.end() - 1;
		}
		for (Node &key : keys) {
			// Only leaf keys are compared, by type, name and value. A key with children is added
			// even if the same expression is already there, which repeats it in GROUP BY without
			// changing the groups.
			bool present = std::any_of(group->children.begin(), group->children.end(), [&key](const Node &known) {
				return known.type == key.type && known.name == key.name && known.value == key.value &&
				       known.children.empty() && key.children.empty();
			});
			if (!present) {
				group->children.push_back(std::move(key));
			}
		}
	}
	bool placed = false;
	for (Node &child : query.children) {
		if (child.type == NodeType::PROJECTIONS) {
			child.children = std::move(projections);
			placed = true;
			break;
		}
	}
	if (!placed) {
		Node list = MakeNode(NodeType::PROJECTIONS);
		list.children = std::move(projections);
		// Reached when the body has no projection list of its own; the new one goes in front of
		// the other children.
		query.children.insert(query.children.begin(), std::move(list));
	}
	return query;
}

// Finds the nodes of a query that read one of the given relations. The pointers lead into the
// query itself, so callers may rename a node but must not move the query or change its children
// while they hold them.
std::vector<std::pair<Node *, std::string>> Evaluation::ReadsOf(Node &query, const Rule &rule,
                                                    const std::set<std::string> &keys) const {
	std::vector<std::pair<Node *, std::string>> out;
	std::vector<Node *> stack {&query};
	while (!stack.empty()) {
		Node *node = stack.back();
		stack.pop_back();
		if (node->type == NodeType::COLUMN || node->type == NodeType::RELATIONSHIP_CALL ||
		    node->type == NodeType::PROPERTY_CALL) {
			auto alias = rule.aliases.find(node->value);
			if (alias != rule.aliases.end()) {
				std::string key = resolver_.Resolve(alias->second, node->name).key;
				if (keys.count(key)) {
					out.push_back({node, key});
				}
			}
		}
		// Children are pushed in reverse so that they are popped, and reported, in their written
		// order.
		for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
			stack.push_back(&*child);
		}
	}
	return out;
}

std::vector<std::pair<Node *, const Target *>> Evaluation::Occurrences(Node &query, const Rule &rule,
                                                           const std::set<std::string> &own) {
	std::vector<std::pair<Node *, const Target *>> out;
	for (auto &read : ReadsOf(query, rule, own)) {
		out.push_back({read.first, &targets_[index_.at(read.second)]});
	}
	return out;
}

// Registers a target's three work tables as relations of the concept. Renaming a read to one of
// these names is then enough to compile the same body against the full rows ('f') or either delta
// ('a', 'b').
void Evaluation::AddOverlay(OverlayCatalog &overlay, const std::string &concept_name, const Target &target) {
	RelationshipInfo info;
	Mapping m;
	if (target.has_t) {
		m.kind = MappingKind::JoinTable;
		m.source_column = "s";
		m.target_column = "t";
		if (target.has_v) {
			m.value_column = "v";
		}
		info.target = target.storage.target;
	} else {
		m.kind = MappingKind::ValueBridge;
		m.source_column = "s";
		m.target_column = "v";
	}
	for (char which : {'f', 'a', 'b'}) {
		m.table = target.OverlayName(which);
		info.mapping = m;
		overlay.Add(concept_name, target.OverlayName(which), info);
	}
}

// The outer SELECT fixes the columns and their order, so the texts of several writers can be
// joined by UNION ALL or inserted by position.
std::string Evaluation::CandidateSql(const std::string &sql, const Target &target) const {
	std::vector<std::string> columns;
	for (const std::string &column : target.WorkColumns()) {
		columns.push_back(QuoteIdentifier(column));
	}
	return "SELECT " + Join(columns, ", ") + " FROM (" + sql + ") AS __vesk_dl_candidate";
}

// Compiles each writer's full query and, in a recursive stratum, its delta queries. With no
// recursion, own stays empty, no read is redirected and only the full query is made.
void Evaluation::CompileWriters(const std::vector<size_t> &members, bool recursive) {
	std::set<std::string> own;
	if (recursive) {
		for (size_t t : members) {
			own.insert(targets_[t].id);
		}
	}
	OverlayCatalog overlay(*catalog_);
	struct Pending {
		Writer *writer;
		Target *target;
		Node query;
		std::vector<std::pair<Node *, const Target *>> occurrences;
	};
	std::vector<Pending> pending;
	for (size_t t : members) {
		Target &target = targets_[t];
		for (Writer &writer : target.writers) {
			const Rule &rule = rules_[writer.rule];
			pending.push_back(Pending {&writer, &target, CandidateQuery(rule, rule.heads[writer.head], writer), {}});
		}
	}
	// The pointers into the queries are taken only now that the pending list has its final length;
	// growing it would move the queries.
	for (Pending &p : pending) {
		const Rule &rule = rules_[p.writer->rule];
		p.occurrences = Occurrences(p.query, rule, own);
		for (auto &occurrence : p.occurrences) {
			if (occurrence.second->columns.size()) {
				Refuse(rule, "it reads " + occurrence.second->storage.label +
				                 ", which entity creations of its own recursive component write");
			}
			AddOverlay(overlay, rule.aliases.at(occurrence.first->value), *occurrence.second);
		}
	}
	for (Pending &p : pending) {
		const Rule &rule = rules_[p.writer->rule];
		for (auto &occurrence : p.occurrences) {
			occurrence.first->name = occurrence.second->OverlayName('f');
		}
		p.writer->sql_full = CandidateSql(CompileBody(rule.name, p.query, overlay), *p.target);
		// One delta query per read of the component's own relations: that read sees the last
		// round's rows, the others the full rows. For path(x, y), path(y, z) deriving path(x, z),
		// two reads with two delta tables give four queries.
		for (size_t i = 0; i < p.occurrences.size() && recursive; i++) {
			for (size_t parity = 0; parity < 2; parity++) {
				p.occurrences[i].first->name = p.occurrences[i].second->OverlayName(parity ? 'b' : 'a');
				p.writer->sql_delta[parity].push_back(
				    CandidateSql(CompileBody(rule.name, p.query, overlay), *p.target));
			}
			// The read goes back to the full rows before the next one is switched, so that a query
			// never has two reads on a delta.
			p.occurrences[i].first->name = p.occurrences[i].second->OverlayName('f');
		}
	}
}

CreatedLedger Evaluation::LedgerOf(const Target &target) {
	return CreatedLedger(target.created_table, target.created_keys, target.columns);
}

// Groups the creating targets by ledger name. Creations that set the table's keys share a ledger
// and are hidden and restored together; one without keys has its own.
std::map<std::string, std::vector<size_t>> Evaluation::CreatedTables(const std::vector<size_t> &members) const {
	std::map<std::string, std::vector<size_t>> ledgers;
	for (size_t t : members) {
		if (!targets_[t].columns.empty()) {
			ledgers[LedgerOf(targets_[t]).Name()].push_back(t);
		}
	}
	return ledgers;
}

// All member writers of a ledger go into one call, so a key held just by members of the component
// counts as held by nobody else. Make runs first because Hide reads the ledger.
void Evaluation::HideCreated(const std::map<std::string, std::vector<size_t>> &tables) {
	for (const auto &table : tables) {
		std::vector<std::string> writers;
		for (size_t t : table.second) {
			writers.push_back(LedgerOf(targets_[t]).Writer());
		}
		CreatedLedger ledger = LedgerOf(targets_[table.second[0]]);
		Exec(ledger.Make());
		for (const std::string &statement : ledger.Hide(writers, HiddenName(table.second[0]))) {
			Exec(statement);
		}
	}
}

// Puts back the fields the component's creations do not set. The set joins the columns of all
// writers on the ledger: if one sets name and another age, neither is overwritten with its old
// value. It looks for the same hidden table name that HideCreated used.
void Evaluation::RestoreCreated(const std::map<std::string, std::vector<size_t>> &tables) {
	for (const auto &table : tables) {
		std::set<std::string> set;
		for (size_t t : table.second) {
			set.insert(targets_[t].columns.begin(), targets_[t].columns.end());
		}
		// A generated column (the joined identity of a concept identified by several fields) follows
		// its row's fields by itself and cannot be set.
		std::vector<TextRow> rows;
		try {
			rows = QueryText(con_, "SELECT column_name FROM duckdb_columns() WHERE database_name = current_database() "
			                       "AND schema_name = current_schema() AND lower(table_name) = lower(" +
			                           QuoteLiteral(targets_[table.second[0]].created_table) +
			                           ") AND NOT is_generated ORDER BY column_index");
		} catch (const Error &e) {
			throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
		}
		std::vector<std::string> others;
		for (const TextRow &row : rows) {
			if (!row.empty() && row[0] && !set.count(*row[0])) {
				others.push_back(*row[0]);
			}
		}
		for (const std::string &statement :
		     LedgerOf(targets_[table.second[0]]).Restore(others, HiddenName(table.second[0]))) {
			Exec(statement);
		}
	}
}

std::string Evaluation::HiddenName(size_t number) {
	return "__vesk_dl_h" + std::to_string(number);
}

// Copying fields from existing rows can combine only values that are already there, but a computed
// field such as e.n + 1 can make new ones for ever. RunStratum uses the answer to choose the limit
// on passes.
bool Evaluation::CreationsComputeFields(const std::vector<size_t> &members) const {
	for (size_t t : members) {
		for (const Writer &writer : targets_[t].writers) {
			const Rule &rule = rules_[writer.rule];
			const Head &head = rule.heads[writer.head];
			if (head.kind != HeadKind::Create) {
				continue;
			}
			for (size_t i = 0; i < head.columns.size(); i++) {
				if (!ReadFromTheData(rule.HeadValue(head, i))) {
					return true;
				}
			}
		}
	}
	return false;
}

// Looks for a target that keeps several values per entity, has no aggregate to join them and takes
// a computed value from a rule. Recursion over such a target can add rows without end, so
// RunStratum puts it under the limit for growing rounds.
bool Evaluation::ComputesValuesOfSeveral(const std::vector<size_t> &members) const {
	for (size_t t : members) {
		const Target &target = targets_[t];
		if (!target.has_v || target.Aggregates() || !target.columns.empty() || OneValuePerKey(target)) {
			continue;
		}
		for (const Writer &writer : target.writers) {
			const Rule &rule = rules_[writer.rule];
			if (!writer.value_is_target && !ReadFromTheData(rule.HeadValue(rule.heads[writer.head]))) {
				return true;
			}
		}
	}
	return false;
}

// Plain columns, constants and bare variables count as read. No value at all counts too, since it
// becomes NULL; anything else, such as a function call, is a computation.
bool Evaluation::ReadFromTheData(const Node *value) {
	return !value || value->type == NodeType::COLUMN || value->type == NodeType::CONSTANT ||
	       (value->type == NodeType::VARIABLE && value->children.empty());
}

// Sums the rows of the full work tables, so these must exist when it is called; CheckRounds does
// so while the rounds run.
int64_t Evaluation::DerivedRows(const std::vector<size_t> &members) {
	int64_t total = 0;
	for (size_t t : members) {
		std::vector<TextRow> rows;
		try {
			rows = QueryText(con_, "SELECT count(*) FROM " + targets_[t].Table('f'));
		} catch (const Error &e) {
			throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
		}
		if (!rows.empty() && !rows[0].empty() && rows[0][0]) {
			total += std::stoll(*rows[0][0]);
		}
	}
	return total;
}

// Carries new rows through one stratum. It does nothing if no rule reads a grown relation, and
// throws NotFromInserts where adding rows would not be enough, which RunInserts turns into a
// rollback and false.
void Evaluation::RunStratumFromInserts(const Stratum &stratum, const std::vector<std::pair<size_t, size_t>> &heads,
                           std::map<std::string, RelationshipInfo> &grown, std::vector<std::string> &made) {
	bool touched = false;
	for (const auto &head : heads) {
		for (const auto &read : relations_[head.first].reads) {
			if (grown.count(read.first)) {
				if (read.second != ReadKind::Positive) {
					throw NotFromInserts(); // a negation or an aggregate may lose rows
				}
				touched = true;
			}
		}
	}
	if (!touched) {
		return;
	}
	std::vector<size_t> members = MembersOf(heads);
	std::vector<std::string> labels;
	for (size_t t : members) {
		const Target &target = targets_[t];
		// The statements on this road write plain pairs s and t into the stored table. Targets
		// that need values combined, index columns or another way of storing are left to the whole
		// evaluation.
		if (!PairsGoStraightIn(target) || target.semiring || !target.storage.mapping.index_columns.empty()) {
			throw NotFromInserts();
		}
		labels.push_back(target.storage.label);
	}
	current_ = "{" + Join(labels, ", ") + "}";
	InsertQueries queries = CompileFromInserts(stratum, members, grown);
	// One relation whose rules each read it at most once: its new rows are one statement, a
	// recursive CTE whose base term is the rows derived from the new rows and whose recursive term
	// is the rounds' queries, each reading the CTE where a round reads the delta table (named as
	// that table, as OneStatementSql does); each term keeps only the rows the relation does not
	// hold, and UNION those the CTE derived before, so its steps are the rounds.
	if (members.size() == 1 && StoreLinearFromInserts(members[0], queries, heads, grown, made)) {
		return;
	}
	RoundsFromInserts(stratum, members, queries, grown, made);
}

// Builds the seed queries, one per read of a grown relation with that read limited to the new
// rows, and the round queries over the stratum's own relations. For a body edge(x, y), edge(y, z)
// there are two seeds: new rows joined with all, and all joined with new.
Evaluation::InsertQueries Evaluation::CompileFromInserts(const Stratum &stratum, const std::vector<size_t> &members,
                                                         const std::map<std::string, RelationshipInfo> &grown) {
	std::set<std::string> own;
	if (stratum.recursive) {
		for (size_t t : members) {
			own.insert(targets_[t].id);
		}
	}
	std::set<std::string> new_keys;
	std::map<std::string, std::string> new_names;
	for (const auto &entry : grown) {
		new_keys.insert(entry.first);
		new_names[entry.first] = "__vesk_dl_r" + std::to_string(new_names.size());
	}
	OverlayCatalog overlay(*catalog_);
	struct Pending {
		const Writer *writer;
		size_t target;
		Node query;
		std::vector<std::pair<Node *, std::string>> news;
		std::vector<std::pair<Node *, const Target *>> owns;
	};
	std::vector<Pending> pending;
	for (size_t t : members) {
		for (const Writer &writer : targets_[t].writers) {
			const Rule &rule = rules_[writer.rule];
			pending.push_back(Pending {&writer, t, CandidateQuery(rule, rule.heads[writer.head], writer), {}, {}});
		}
	}
	for (Pending &p : pending) {
		const Rule &rule = rules_[p.writer->rule];
		p.news = ReadsOf(p.query, rule, new_keys);
		p.owns = Occurrences(p.query, rule, own);
		bool reads_new = std::any_of(relations_[p.writer->rule].reads.begin(), relations_[p.writer->rule].reads.end(),
		                             [&grown](const auto &read) { return grown.count(read.first) > 0; });
		if (reads_new && p.news.empty()) {
			throw NotFromInserts(); // read where the body's own variables do not show it
		}
		for (auto &read : p.news) {
			// Two relationships may keep one table in different columns: the new rows are read as
			// the relationship they were made from.
			const std::string &concept_name = rule.aliases.at(read.first->value);
			if (!SameColumns(resolver_.Resolve(concept_name, read.first->name).mapping, grown_from_.at(read.second))) {
				throw NotFromInserts();
			}
			overlay.Add(concept_name, new_names.at(read.second), grown.at(read.second));
		}
		for (auto &occurrence : p.owns) {
			AddOverlay(overlay, rule.aliases.at(occurrence.first->value), *occurrence.second);
		}
	}
	// Per target: the queries of the rows derived from the new rows, and per delta table ('a',
	// 'b') the rounds' queries reading it.
	InsertQueries queries;
	for (Pending &p : pending) {
		queries.own_reads[p.writer] = p.owns.size();
		const Rule &rule = rules_[p.writer->rule];
		const Target &target = targets_[p.target];
		// Exactly one read is renamed while compiling and gets its name back afterwards, so the
		// other reads of the body keep seeing the stored tables, which already hold the inserted
		// rows.
		auto compile_with = [&](Node *read, const std::string &name) {
			std::string kept = read->name;
			read->name = name;
			std::string sql = CandidateSql(CompileBody(rule.name, p.query, overlay), target);
			read->name = kept;
			return sql;
		};
		for (auto &read : p.news) {
			queries.seeds[p.target].push_back(compile_with(read.first, new_names.at(read.second)));
		}
		for (auto &occurrence : p.owns) {
			for (size_t parity = 0; parity < 2; parity++) {
				queries.rounds[p.target][parity].push_back(
				    compile_with(occurrence.first, occurrence.second->OverlayName(parity ? 'b' : 'a')));
			}
		}
	}
	return queries;
}

// Joins the sources, drops pairs with a NULL and repeats, and keeps those the stored table does
// not have. A pair that two seeds both find is therefore added once. There has to be at least one
// source.
std::string Evaluation::NotHeld(const Target &target, const std::vector<std::string> &sources) {
	const Mapping &m = target.storage.mapping;
	return "SELECT c.\"s\", c.\"t\" FROM (SELECT DISTINCT \"s\", \"t\" FROM (" + Join(sources, " UNION ALL ") +
	       ") AS __vesk_dl_c WHERE \"s\" IS NOT NULL AND \"t\" IS NOT NULL) AS c WHERE NOT EXISTS (SELECT 1 FROM " +
	       QuoteIdentifier(m.table) + " AS b WHERE b." + QuoteIdentifier(m.source_column) + " = c.\"s\" AND b." +
	       QuoteIdentifier(m.target_column) + " = c.\"t\")";
}

// Returns true when the relation is finished and false when the rounds have to do it. A rule that
// reads the relation twice, as path(x, y), path(y, z) does, is not linear and goes to the rounds.
bool Evaluation::StoreLinearFromInserts(size_t t, InsertQueries &queries,
                                        const std::vector<std::pair<size_t, size_t>> &heads,
                                        std::map<std::string, RelationshipInfo> &grown, std::vector<std::string> &made) {
	const Target &target = targets_[t];
	bool linear = true;
	size_t steps = 0;
	for (const Writer &writer : target.writers) {
		auto found = queries.own_reads.find(&writer);
		size_t reads = found == queries.own_reads.end() ? 0 : found->second;
		linear = linear && reads <= 1;
		steps += reads;
	}
	if (linear) {
		// Without seeds no rule found a grown relation to read, so there is nothing to add and the
		// work counts as done.
		if (queries.seeds[t].empty()) {
			return true;
		}
		std::string rows = NotHeld(target, queries.seeds[t]);
		if (steps > 0) {
			std::string cte = target.Table('a');
			rows = "WITH RECURSIVE " + cte + " (\"s\", \"t\") AS (" + rows + " UNION " +
			       NotHeld(target, queries.rounds[t][0]) + ") SELECT \"s\", \"t\" FROM " + cte;
		}
		const Mapping &m = target.storage.mapping;
		std::string into = "INSERT INTO " + QuoteIdentifier(m.table) + " (" + QuoteIdentifier(m.source_column) +
		                   ", " + QuoteIdentifier(m.target_column) + ") ";
		// If no other rule reads the relation, the rows go straight into it. Otherwise they are
		// first kept in table 'n', since after the insert they could not be told from the older
		// ones.
		if (!ReadLater(target.id, heads)) {
			Inserted(into + rows);
			return true;
		}
		Exec("CREATE OR REPLACE TEMP TABLE " + target.Table('n') + " AS " + rows);
		made.push_back(target.Table('n'));
		if (Inserted(into + "SELECT \"s\", \"t\" FROM " + target.Table('n')) > 0) {
			grown[target.id] = NewRows(target);
			grown_from_[target.id] = target.storage.mapping;
		}
		return true;
	}
	return false;
}

// Runs the rounds with separate delta tables. 'a' and 'b' take turns as the last round's rows and
// the next round's, while 'n' collects what was added over all rounds for the strata that follow.
void Evaluation::RoundsFromInserts(const Stratum &stratum, const std::vector<size_t> &members,
                                   InsertQueries &queries, std::map<std::string, RelationshipInfo> &grown,
                                   std::vector<std::string> &made) {
	for (size_t t : members) {
		for (char which : {'a', 'b', 'n'}) {
			Exec("CREATE OR REPLACE TEMP TABLE " + targets_[t].Table(which) + " AS " + TypedEmpty(targets_[t]));
		}
		made.push_back(targets_[t].Table('n'));
	}
	// Rows of `sources` that the relation does not hold, into `into`; how many.
	auto add_new = [&](const Target &target, const std::vector<std::string> &sources, const std::string &into) {
		if (sources.empty()) {
			return int64_t(0);
		}
		return Inserted("INSERT INTO " + into + " " + NotHeld(target, sources));
	};
	// Adds a round's rows to the stored table and to 'n'. The stored table has to have them before
	// the next round, because NotHeld compares against it; otherwise the same pairs would come
	// back and the loop would not end.
	auto keep = [&](const Target &target, const std::string &from) {
		const Mapping &m = target.storage.mapping;
		Exec("INSERT INTO " + QuoteIdentifier(m.table) + " (" + QuoteIdentifier(m.source_column) + ", " +
		     QuoteIdentifier(m.target_column) + ") SELECT \"s\", \"t\" FROM " + from);
		Exec("INSERT INTO " + target.Table('n') + " SELECT * FROM " + from);
	};
	std::map<size_t, int64_t> added;
	for (size_t t : members) {
		added[t] = add_new(targets_[t], queries.seeds[t], targets_[t].Table('a'));
	}
	char from = 'a';
	while (true) {
		bool any = false;
		// All members are stored before any of them starts the next round, so the round queries
		// see the same state of each relation.
		for (size_t t : members) {
			if (added[t] > 0) {
				keep(targets_[t], targets_[t].Table(from));
				any = true;
			}
		}
		if (!any || !stratum.recursive) {
			break;
		}
		char into = from == 'a' ? 'b' : 'a';
		for (size_t t : members) {
			Exec("DELETE FROM " + targets_[t].Table(into));
			// Index 0 holds the queries that read 'a' and index 1 those that read 'b'; the rows go
			// to the other table, which was emptied just before.
			added[t] = add_new(targets_[t], queries.rounds[t][from == 'a' ? 0 : 1], targets_[t].Table(into));
		}
		from = into;
	}
	for (size_t t : members) {
		// The deltas end with the stratum, but 'n' stays because grown now points to it;
		// RunInserts drops it through made.
		Exec("DROP TABLE IF EXISTS " + targets_[t].Table('a'));
		Exec("DROP TABLE IF EXISTS " + targets_[t].Table('b'));
		std::vector<TextRow> rows = QueryText(con_, "SELECT count(*) FROM " + targets_[t].Table('n'));
		if (!rows.empty() && !rows[0].empty() && rows[0][0] && std::stoll(*rows[0][0]) > 0) {
			grown[targets_[t].id] = NewRows(targets_[t]);
			grown_from_[targets_[t].id] = targets_[t].storage.mapping;
		}
	}
}

// True means a recursive stratum touched by the inserts would take the graph road, and RunInserts
// then gives way to the whole evaluation. From kGraphRoadFromInsertsRows rows on, the answer is
// false without looking at the plans.
bool Evaluation::WalkedWholeAgain(const std::map<std::string, Storage> &inputs) {
	if (input_rows_ >= kGraphRoadFromInsertsRows) {
		return false;
	}
	std::set<std::string> reached;
	for (const auto &input : inputs) {
		reached.insert(input.first);
	}
	for (const Stratum &stratum : strata_) {
		std::vector<std::pair<size_t, size_t>> heads = HeadsOf(stratum);
		bool reads = std::any_of(heads.begin(), heads.end(), [&](const auto &head) {
			const auto &rule_reads = relations_[head.first].reads;
			return std::any_of(rule_reads.begin(), rule_reads.end(),
			                   [&](const auto &read) { return reached.count(read.first) > 0; });
		});
		if (!reads) {
			continue;
		}
		// A touched stratum makes its own relations count as reached, so strata that depend on the
		// inserted tables only through others are found as well.
		reached.insert(stratum.relations.begin(), stratum.relations.end());
		if (!stratum.recursive) {
			continue;
		}
		if (PlanGraphRoad(MembersOf(heads))) {
			return true;
		}
	}
	return false;
}

// Gives the target numbers of the heads, each once and in order of first appearance. The map keeps
// TargetFor from being called twice for a head, which would list its writer twice and compile its
// rule twice.
std::vector<size_t> Evaluation::MembersOf(const std::vector<std::pair<size_t, size_t>> &heads) {
	std::vector<size_t> members;
	for (const auto &head : heads) {
		auto known = target_of_.find(head);
		size_t number = known != target_of_.end() ? known->second
		                                          : (target_of_[head] = TargetFor(head.first, head.second).number);
		if (std::find(members.begin(), members.end(), number) == members.end()) {
			members.push_back(number);
		}
	}
	return members;
}

// Table names are compared without regard to letter case, column names exactly. Two relationships
// kept in one table with source and target swapped are therefore different.
bool Evaluation::SameColumns(const Mapping &a, const Mapping &b) {
	return a.kind == b.kind && Lower(a.table) == Lower(b.table) && a.source_column == b.source_column &&
	       a.target_column == b.target_column && a.value_column == b.value_column &&
	       a.index_columns == b.index_columns && a.source_qualified == b.source_qualified &&
	       a.target_qualified == b.target_qualified;
}

RelationshipInfo Evaluation::NewRows(const Target &target) {
	Mapping m;
	m.kind = MappingKind::JoinTable;
	m.table = target.OverlayName('n');
	m.source_column = "s";
	m.target_column = "t";
	return RelationshipInfo {target.storage.target, m};
}

// Rules with a head in this stratum are passed over, since their reads are met by the recursion
// itself. Any other rule that reads the key makes a copy of the new rows necessary.
bool Evaluation::ReadLater(const std::string &key, const std::vector<std::pair<size_t, size_t>> &heads) const {
	for (size_t r = 0; r < relations_.size(); r++) {
		bool writer = std::any_of(heads.begin(), heads.end(), [r](const auto &head) { return head.first == r; });
		if (writer) {
			continue;
		}
		for (const auto &read : relations_[r].reads) {
			if (read.first == key) {
				return true;
			}
		}
	}
	return false;
}

// Evaluates one stratum from the stored data: compile the writers, choose a road, run it into the
// work tables, store the result. A recursive stratum that creates entities repeats this until a
// pass creates none.
void Evaluation::RunStratum(const Stratum &stratum, const std::vector<std::pair<size_t, size_t>> &heads) {
	StratumRun run;
	run.members = MembersOf(heads);
	const std::vector<size_t> &members = run.members;
	if (members.empty()) {
		return;
	}
	std::vector<std::string> labels;
	for (size_t t : members) {
		labels.push_back(targets_[t].columns.empty() ? targets_[t].storage.label : targets_[t].id);
	}
	current_ = "{" + Join(labels, ", ") + "}";
	CompileWriters(members, stratum.recursive);
	for (size_t t : members) {
		const Target &target = targets_[t];
		// When a contribution arrives twice, min(3, 3) is still 3, but a sum would give 6.
		// Aggregates whose addition is not idempotent therefore make the whole component run in
		// naive mode.
		if (stratum.recursive && target.Aggregates() && !target.semiring->Idempotent()) {
			run.naive = true;
		}
	}
	// A recursive component that creates entities may read the entities it creates (their fields,
	// or the concept's rows): the component runs again over what it stored until it creates none.
	for (size_t t : members) {
		run.creates = run.creates || !targets_[t].columns.empty();
	}
	run.invents = stratum.recursive && run.creates && CreationsComputeFields(members);
	run.grows = stratum.recursive && !round_cap_ && ComputesValuesOfSeveral(members);
	// A round cap given by the caller also bounds the passes. Without one, creations that compute
	// their fields get the smaller of the two limits, because they are the ones that may never
	// stop.
	int64_t max_passes =
	    round_cap_ || !run.invents ? max_iterations_ : std::min(max_iterations_, kMaxInventingPasses);
	run.graph = stratum.recursive ? PlanGraphRoad(members) : std::nullopt;
	std::map<std::string, std::vector<size_t>> hidden;
	if (stratum.recursive && run.creates) {
		hidden = CreatedTables(members);
	}
	try {
		// The map is filled just for a recursive stratum that creates entities; for others this
		// call and RestoreCreated do nothing.
		HideCreated(hidden);
		for (int64_t pass = 1;; pass++) {
			bool based = false;
			bool done = StartPass(stratum, run, based);
			// The delta tables of the rounds, made only when rounds run.
			bool deltas = !done;
			for (size_t t : members) {
				for (char delta : {'a', 'b'}) {
					if (done) {
						break;
					}
					// Copying 'f' gives the deltas its column types and, after a base round, its
					// rows, which the first round reads from 'a'.
					Exec("CREATE OR REPLACE TEMP TABLE " + targets_[t].Table(delta) + " AS SELECT * FROM " +
					     targets_[t].Table('f'));
				}
			}
			statements_ = std::make_unique<PreparedStatements>(con_);
			if (!done) {
				RunRounds(stratum, run, based);
			}
			statements_.reset();
			int64_t created = 0;
			for (size_t t : members) {
				// The graph road may have written the relation already, and storing it again is
				// skipped.
				if (!targets_[t].stored) {
					created += Store(targets_[t]);
				}
			}
			for (size_t t : members) {
				for (char which : {'f', 'a', 'b'}) {
					// Only tables this pass made are dropped: 'f' if the target has one, the
					// deltas if rounds ran.
					if (which == 'f' ? targets_[t].work_made : deltas) {
						Exec("DROP TABLE IF EXISTS " + targets_[t].Table(which));
					}
				}
			}
			// What the last pass created may match a rule body in the next one. When nothing was
			// created, the stored state is the one the pass has just read, so it is final.
			if (!stratum.recursive || !run.creates || created == 0) {
				break;
			}
			if (pass >= max_passes) {
				throw Failure("vesk: the Datalog rules of " + current_ + " did not reach a fixpoint within " +
				              std::to_string(max_passes) + " passes: they keep creating new entities" +
				              (run.invents ? std::string(", whose fields they compute (a creation such as "
				                                         "E.new(n = e.n + 1) over E grows without end: bound it "
				                                         "with a condition on the data)")
				                           : std::string()) +
				              "; evaluation stopped");
			}
		}
		// Runs after the last pass, when the ledger shows which of the hidden entities were
		// created again.
		RestoreCreated(hidden);
	} catch (...) {
		statements_.reset();
		throw;
	}
}

// Prepares the work tables and tries the roads that need no rounds. It returns true when the
// component is finished; based tells the rounds that the base rows are already in 'f'.
bool Evaluation::StartPass(const Stratum &stratum, const StratumRun &run, bool &based) {
	const std::vector<size_t> &members = run.members;
	const std::optional<GraphPlan> &graph = run.graph;
	bool naive = run.naive;
	// The graph road of a closure whose base rows are the edges makes the full work table
	// only when it needs one; so does the one statement, which makes it with its rows.
	// So does the graph road of least values of a column, which sets them from the walk's.
	bool least_lazy = graph && graph->least_values && !graph->base_is_edges && !naive && members.size() == 1 &&
	                  ValuesGoStraightIn(targets_[members[0]]);
	bool lazy = (graph && graph->base_is_edges && !graph->least_values) || least_lazy ||
	            (!graph && OneStatement(stratum, members, naive) && HasBaseRule(targets_[members[0]]));
	for (size_t t : members) {
		Target &target = targets_[t];
		// The flags describe one pass, and a stratum that creates entities comes through here
		// several times.
		target.work_made = target.stored = target.not_plain = false;
		if (!lazy) {
			MakeWork(target);
		}
	}
	// Where the base rows are the edges, the graph road reads them once for both; on data
	// outside its terms it writes nothing and the rounds run from the base round.
	bool done = graph && graph->base_is_edges && RunGraph(*graph, targets_[members[0]]);
	bool one_statement = !done && !graph && OneStatement(stratum, members, naive) && !targets_[members[0]].work_made;
	for (size_t t : members) {
		if (!targets_[t].work_made && !targets_[t].stored && !one_statement && !least_lazy) {
			MakeWork(targets_[t]);
		}
	}
	// Where the graph road takes over after the base rules, they write the full rows
	// themselves; the delta tables are made only when the data turns out to be outside the
	// road's terms, and the rounds go on from the base round then.
	if (!done && graph && !naive && members.size() == 1) {
		Target &target = targets_[members[0]];
		// Least path values start from the base rules' values read as they are, without
		// holding them in the full rows first; only data outside the road's terms puts them
		// there, for the rounds.
		std::string base_values = graph->least_values ? BaseValueRows(target) : std::string();
		// An empty text means the base values cannot be read in place, so the graph road is not
		// tried here and the base round below fills 'f' first.
		done = !base_values.empty() && RunGraph(*graph, target, base_values);
		if (!done) {
			// The data is outside the road's terms: the rounds go on from the base round.
			if (!target.work_made) {
				MakeWork(target);
			}
			int64_t added = Round(target, true, false, 'f', true);
			target.rows_bound += added;
			// Without base rows a recursion has nothing to start from, so the component is done
			// without walking the graph.
			done = added == 0 || RunGraph(*graph, target);
		}
		based = true;
	}
	// A component the one statement computes whole runs no rounds (see OneStatement); so does
	// one the graph road planned for but found its data outside its terms, before any round.
	if (!done && !based && OneStatement(stratum, members, naive)) {
		Target &target = targets_[members[0]];
		bool make = !target.work_made && HasBaseRule(target);
		if (!target.work_made && !make) {
			MakeWork(target);
		}
		// It writes only the work table: the marks may ride on a later read.
		target.rows_bound += Inserted(OneStatementSql(target, make), false);
		target.work_made = true;
		done = true;
	}
	return done;
}

// Runs rounds until one changes nothing. Without a base round before, the base rows go to 'a', the
// next round reads 'a' and writes 'b', then the tables swap; with one, the first round here
// already writes 'b'.
void Evaluation::RunRounds(const Stratum &stratum, const StratumRun &run, bool based) {
	const std::vector<size_t> &members = run.members;
	// Round k writes delta table 'a' or 'b' and reads the other one, written by round k - 1
	// (after a base round into the full rows, 'a' holds its rows as a copy of them).
	int64_t rounds = based ? 1 : 0;
	bool base = !based;
	char into = based ? 'b' : 'a';
	while (true) {
		int64_t changed = 0;
		// Each member's round is run before any result is promoted, so the members of one round
		// work from the same full rows.
		for (size_t t : members) {
			int64_t added = Round(targets_[t], base, run.naive, into, run.graph.has_value());
			targets_[t].rows_bound += added;
			changed += added;
		}
		// A base round without rows does not stop here but passes through Promote once and leaves
		// at the test further down.
		if (changed == 0 && !base) {
			break;
		}
		for (size_t t : members) {
			Promote(targets_[t], run.naive, into);
			// Checked after each promotion, so a second value for one key is reported in the round
			// that brings it instead of being carried on through the recursion.
			if (stratum.recursive && OneValuePerKey(targets_[t])) {
				RefuseSecondValue(targets_[t]);
			}
		}
		bool first = base;
		base = false;
		into = into == 'a' ? 'b' : 'a';
		if (!stratum.recursive || changed == 0) {
			break;
		}
		// The base rows are in: the graph road takes the rest when the data fits it.
		if (first && run.graph && RunGraph(*run.graph, targets_[members[0]])) {
			break;
		}
		CheckRounds(run, ++rounds);
	}
}

// Stops rules that would not end. Three limits apply: a fixed one for relations that can keep
// gaining computed values, the caller's cap where one was given, and otherwise a comparison with
// the number of derived rows.
void Evaluation::CheckRounds(const StratumRun &run, int64_t rounds) {
	if (run.grows && rounds >= kMaxGrowingRounds) {
		throw Failure("vesk: the Datalog rules of " + current_ + " did not reach a fixpoint within " +
		              std::to_string(kMaxGrowingRounds) +
		              " rounds: they keep computing new values of a relation that holds several values "
		              "per entity (a value computed from the relation's own, as score(q, k + 1) from "
		              "score(p, k), grows without end round a cycle): bound it with a condition on the "
		              "value, or combine the values with an aggregate in the head; evaluation stopped");
	}
	if (!run.grows && rounds >= max_iterations_ && round_cap_) {
		throw Failure("vesk: the Datalog rules of " + current_ + " did not reach a fixpoint within " +
		              std::to_string(max_iterations_) +
		              " rounds: they keep deriving new rows or values (for example counting paths "
		              "around a cycle, or a value that grows along one); evaluation stopped");
	}
	// A round that changes something either adds a row or carries a value one step further
	// along a path; a path through the rows derived so far has fewer steps than there are
	// rows. Still changing after more rounds than that, the rules diverge: stopped early
	// (checked every 64 rounds, so the count costs little).
	if (!run.grows && rounds % 64 == 0) {
		int64_t derived = DerivedRows(run.members);
		// At round 64 with 62 derived rows, 64 > 63 and the evaluation stops; with 63 rows it goes
		// on and is checked again at round 128.
		if (rounds > derived + 1) {
			throw Failure("vesk: the Datalog rules of " + current_ + " did not reach a fixpoint: after " +
			              std::to_string(rounds) + " rounds they still change, more rounds than the " +
			              std::to_string(derived) +
			              " rows they derive could need: they keep deriving new values (for example "
			              "counting paths around a cycle, or a value that grows along one); evaluation "
			              "stopped");
		}
	}
}

} // namespace eval
} // namespace datalog
} // namespace vesk
