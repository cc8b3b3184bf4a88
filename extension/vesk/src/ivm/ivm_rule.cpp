/*
 * Turns the text of one SELECT into a ParsedRule, refusing with a ViewError whatever falls outside
 * a small grammar of inner joins and comparisons. The text is first cut whole into tokens, then
 * read once from left to right by recursive descent, one method per grammar level, over a shared
 * cursor. Sources are collected as atoms, and a column reference becomes an index into them, so a
 * source has to be read before a condition can name it. Select items come before FROM in the text
 * and are therefore resolved last.
 */
#include "ivm/ivm_rule.hpp"
#include "runtime/error_kinds.hpp"

#include "ivm/ivm_views.hpp"

#include <cctype>

namespace vesk {
namespace ivm {

namespace {

// Quoted is kept apart from Word so that a quoted name is never taken for a keyword: "order" in
// double quotes can name a column, while the bare word cannot.
enum class TokenKind { Word, Quoted, String, Number, Symbol, End };

struct Token {
	TokenKind kind = TokenKind::End;
	std::string text;
	size_t offset = 0;
};

// Splits the whole text before any parsing, so an unsupported character is refused even where the
// grammar would have stopped earlier. Whitespace only separates tokens.
std::vector<Token> Tokenize(const std::string &sql) {
	std::vector<Token> tokens;
	size_t pos = 0;
	auto fail = [&](const std::string &what) {
		throw ViewError(error_kinds::kViewRule.marker + sql + "': " + what + " at offset " + std::to_string(pos));
	};
	while (pos < sql.size()) {
		unsigned char c = static_cast<unsigned char>(sql[pos]);
		if (std::isspace(c)) {
			pos++;
			continue;
		}
		Token token;
		token.offset = pos;
		if (c == '"' || c == '\'') {
			token.kind = c == '"' ? TokenKind::Quoted : TokenKind::String;
			size_t i = pos + 1;
			bool closed = false;
			while (i < sql.size()) {
				if (sql[i] == static_cast<char>(c)) {
					// A doubled quote stands for one quote character inside the text: 'it''s'
					// gives it's. Only a single one closes the token.
					if (i + 1 < sql.size() && sql[i + 1] == static_cast<char>(c)) {
						token.text += sql[i];
						i += 2;
						continue;
					}
					closed = true;
					break;
				}
				token.text += sql[i++];
			}
			if (!closed) {
				// `pos` still stands on the opening quote here, so the offset reported is where
				// the quote began.
				fail("unterminated quote");
			}
			// Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one token without
			// decoding it.
			pos = i + 1;
		} else if (std::isalpha(c) || c == '_' || c >= 0x80) {
			token.kind = TokenKind::Word;
			while (pos < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[pos])) || sql[pos] == '_' ||
			                            static_cast<unsigned char>(sql[pos]) >= 0x80)) {
				token.text += sql[pos++];
			}
		} else if (std::isdigit(c) || ((c == '-' || c == '.') && pos + 1 < sql.size() &&
		                               std::isdigit(static_cast<unsigned char>(sql[pos + 1])))) {
			// A minus sign belongs to the number only when a digit follows at once: -5 is one
			// token, while "- 5" is refused as an unsupported character.
			token.kind = TokenKind::Number;
			token.text += sql[pos++];
			while (pos < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[pos])) || sql[pos] == '.')) {
				token.text += sql[pos++];
			}
		} else if (c == '.' || c == ',' || c == '=' || c == ';' || c == '*' || c == '(' || c == ')') {
			token.kind = TokenKind::Symbol;
			token.text = std::string(1, static_cast<char>(c));
			pos++;
		} else if (c == '<' || c == '>' || (c == '!' && pos + 1 < sql.size() && sql[pos + 1] == '=')) {
			// < <= <> > >= and != (read as <>)
			token.kind = TokenKind::Symbol;
			token.text = std::string(1, static_cast<char>(c));
			pos++;
			if (pos < sql.size() && (sql[pos] == '=' || (c == '<' && sql[pos] == '>'))) {
				token.text += sql[pos++];
			}
			// Both spellings leave here as <>, so the parser and the conditions it builds know a
			// single operator for inequality.
			if (token.text == "!=") {
				token.text = "<>";
			}
		} else {
			fail(std::string("unsupported character '") + static_cast<char>(c) + "'");
		}
		tokens.push_back(std::move(token));
	}
	// The End token closes every token list, even that of an empty text. The parser relies on it:
	// no method steps past End, so tokens_[pos_] can be read without a bounds check.
	Token end;
	end.offset = sql.size();
	tokens.push_back(end);
	return tokens;
}

// Serves for one Parse call, since the rule being built and the cursor are members that are not
// reset.
class Parser {
public:
	explicit Parser(const std::string &sql) : sql_(sql), tokens_(Tokenize(sql)) {
	}

	ParsedRule Parse() {
		Expect("select");
		if (Keyword("distinct")) {
			pos_++;
		}
		// Three lists run in parallel, one entry per select item, with an empty filler where an
		// item is of the other sort. `SELECT 1, a.x` gives is_constant {true, false}, items {("",
		// ""), ("a", "x")} and the constant 1 followed by a filler.
		std::vector<std::pair<std::string, std::string>> items; // (qualifier, column)
		std::vector<Operand> constants;
		std::vector<bool> is_constant;
		do {
			Operand constant;
			if (ReadConstant(constant)) {
				constants.push_back(constant);
				is_constant.push_back(true);
				items.emplace_back();
			} else {
				items.push_back(ReadReference());
				is_constant.push_back(false);
				constants.emplace_back();
			}
			if (Keyword("as")) {
				pos_++;
				// The output name is checked for form and then dropped; outputs are known by
				// position.
				Name("an output name");
			}
		} while (Symbol(","));
		Expect("from");
		ReadSource();
		std::vector<std::pair<std::pair<std::string, std::string>, std::pair<std::string, std::string>>> raw;
		while (true) {
			if (Symbol(",")) {
				ReadSource();
				continue;
			}
			if (Keyword("cross")) { // a product, as a comma is
				pos_++;
				Expect("join");
				ReadSource();
				continue;
			}
			if (Keyword("inner")) {
				pos_++;
				Expect("join");
			} else if (Keyword("join")) {
				pos_++;
			} else {
				// An outer join also ends up here: LEFT, RIGHT and FULL are reserved, so they are
				// not read as an alias, and the check for the end of the text then refuses them.
				break;
			}
			ReadSource();
			Expect("on");
			ReadConditions();
		}
		if (Keyword("where")) {
			pos_++;
			ReadConditions();
		}
		// The semicolon is optional, hence the ignored result; anything after it is still refused.
		Symbol(";");
		if (tokens_[pos_].kind != TokenKind::End) {
			Fail("only SELECT ... FROM ... [CROSS] JOIN ... ON ... WHERE with comparisons and IS [NOT] NULL "
			     "joined by AND, OR and NOT is maintained; unexpected '" + tokens_[pos_].text + "'");
		}
		// All atoms are known by now, so a select item may name any source, and an unqualified
		// column is accepted only if there is exactly one.
		for (size_t i = 0; i < items.size(); i++) {
			rule_.outputs.push_back(is_constant[i] ? constants[i] : Resolve(items[i]));
		}
		return rule_;
	}

private:
	// Deeper nesting of parentheses and NOT is refused (each level is a few frames of the reader's
	// stack, and of the evaluation's).
	static constexpr int kMaxDepth = 64;

	[[noreturn]] void Fail(const std::string &what) const {
		throw ViewError(error_kinds::kViewRule.marker + sql_ + "': " + what + " at offset " + std::to_string(tokens_[pos_].offset));
	}

	// Only looks at the current token, so a caller has to advance pos_ itself, whereas Symbol
	// consumes what it matches.
	bool Keyword(const char *word) const {
		return tokens_[pos_].kind == TokenKind::Word && Lower(tokens_[pos_].text) == word;
	}

	bool Symbol(const char *symbol) {
		if (tokens_[pos_].kind == TokenKind::Symbol && tokens_[pos_].text == symbol) {
			pos_++;
			return true;
		}
		return false;
	}

	void Expect(const char *word) {
		if (!Keyword(word)) {
			Fail(std::string("expected ") + word);
		}
		pos_++;
	}

	static bool Reserved(const std::string &word) {
		static const char *kWords[] = {"select", "from", "join", "inner", "on", "where", "and", "as", "distinct",
		                               "left", "right", "full", "outer", "cross", "union", "group", "order",
		                               "limit", "not", "or", "having", "is", "null", "exists"};
		std::string lower = Lower(word);
		for (const char *reserved : kWords) {
			if (lower == reserved) {
				return true;
			}
		}
		return false;
	}

	std::string Name(const char *what) {
		const Token &token = tokens_[pos_];
		if (token.kind == TokenKind::Quoted && token.text.empty()) {
			Fail("a quoted name must not be empty");
		}
		if (token.kind == TokenKind::Quoted || (token.kind == TokenKind::Word && !Reserved(token.text))) {
			pos_++;
			return token.text;
		}
		Fail(std::string("expected ") + what);
	}

	// Constants are kept as text without their kind, so 5 and '5' give the same operand, and TRUE
	// is stored as true. The operand's table is left unset, and ReadComparison recognises a
	// constant by a negative table.
	bool ReadConstant(Operand &operand) {
		const Token &token = tokens_[pos_];
		if (token.kind == TokenKind::String || token.kind == TokenKind::Number) {
			operand.constant = token.text;
			pos_++;
			return true;
		}
		if (token.kind == TokenKind::Word && (Lower(token.text) == "true" || Lower(token.text) == "false")) {
			operand.constant = Lower(token.text);
			pos_++;
			return true;
		}
		return false;
	}

	std::pair<std::string, std::string> ReadReference() {
		std::string first = Name("a column");
		if (Symbol(".")) {
			return {first, Name("a column")};
		}
		return {std::string(), first};
	}

	// Reads [schema.]table [[AS] alias]. The schema is dropped and the table name lowercased,
	// quoted or not: `main.Orders o` gives the atom (orders, o).
	void ReadSource() {
		std::string table = Name("a table");
		if (Symbol(".")) {
			table = Name("a table");
		}
		std::string alias = table;
		if (Keyword("as")) {
			pos_++;
			alias = Name("an alias");
		} else if (tokens_[pos_].kind == TokenKind::Quoted ||
		           (tokens_[pos_].kind == TokenKind::Word && !Reserved(tokens_[pos_].text))) {
			alias = Name("an alias");
		}
		// Aliases must differ in any case because Resolve takes the first match. A table joined
		// with itself therefore needs an alias on at least one side.
		for (const RuleAtom &atom : rule_.atoms) {
			if (Lower(atom.alias) == Lower(alias)) {
				Fail("alias '" + alias + "' is used twice");
			}
		}
		rule_.atoms.push_back({Lower(table), alias});
	}

	// A condition of ON or WHERE: its equalities ANDed at the top join the atoms, the rest filter.
	void ReadConditions() {
		Keep(ReadOr(0));
	}

	// Flattens nested ANDs, including those in parentheses. `a.x = b.x AND (a.y > 1 OR a.z = 2)`
	// gives one equality and one OR condition; the equality below the OR stays inside it, since it
	// need not hold for every row.
	void Keep(Condition condition) {
		if (condition.kind == Condition::Kind::And) {
			for (Condition &operand : condition.operands) {
				Keep(std::move(operand));
			}
		} else if (condition.kind == Condition::Kind::Compare && condition.op == "=") {
			rule_.equalities.push_back({condition.left, condition.right});
		} else {
			rule_.conditions.push_back(std::move(condition));
		}
	}

	// OR of ANDs of (NOT) terms, each a comparison or a condition in parentheses.
	Condition ReadOr(int depth) {
		return ReadList("or", Condition::Kind::Or, depth);
	}

	// Handles both levels, OR over AND over NOT, which gives AND the tighter binding. A lone
	// operand is returned without a list around it, so Keep can see a single equality as a
	// comparison.
	Condition ReadList(const char *word, Condition::Kind kind, int depth) {
		Condition first = kind == Condition::Kind::Or ? ReadList("and", Condition::Kind::And, depth) : ReadNot(depth);
		if (!Keyword(word)) {
			return first;
		}
		Condition list;
		list.kind = kind;
		list.operands.push_back(std::move(first));
		while (Keyword(word)) {
			pos_++;
			list.operands.push_back(kind == Condition::Kind::Or ? ReadList("and", Condition::Kind::And, depth)
			                                                     : ReadNot(depth));
		}
		return list;
	}

	Condition ReadNot(int depth) {
		// Depth starts at 0 and grows with each NOT or parenthesis, so 64 levels pass and the 65th
		// is refused.
		if (depth > kMaxDepth) {
			Fail("conditions nested more than " + std::to_string(kMaxDepth) + " deep");
		}
		if (Keyword("not")) {
			pos_++;
			Condition negation;
			negation.kind = Condition::Kind::Not;
			negation.operands.push_back(ReadNot(depth + 1));
			return negation;
		}
		// A parenthesis always opens a whole condition here, never an operand: `(a.x) = 1` is
		// refused.
		if (Symbol("(")) {
			Condition inner = ReadOr(depth + 1);
			if (!Symbol(")")) {
				Fail("expected ')'");
			}
			return inner;
		}
		return ReadComparison();
	}

	Condition ReadComparison() {
		Condition comparison;
		comparison.left = ReadOperand();
		if (Keyword("is")) {
			pos_++;
			bool negated = Keyword("not");
			if (negated) {
				pos_++;
			}
			Expect("null");
			// A negative table marks a constant, which has no column to test.
			if (comparison.left.table < 0) {
				Fail("IS NULL must test a column");
			}
			comparison.kind = negated ? Condition::Kind::IsNotNull : Condition::Kind::IsNull;
			return comparison;
		}
		const Token &token = tokens_[pos_];
		if (token.kind != TokenKind::Symbol ||
		    (token.text != "=" && token.text != "<>" && token.text != "<" && token.text != "<=" &&
		     token.text != ">" && token.text != ">=")) {
			Fail("only comparisons (= <> < <= > >=) and IS [NOT] NULL are maintained");
		}
		comparison.op = token.text;
		pos_++;
		comparison.right = ReadOperand();
		if (comparison.left.table < 0 && comparison.right.table < 0) {
			Fail("a comparison must name a column");
		}
		return comparison;
	}

	// A constant, or a column of an atom read so far.
	Operand ReadOperand() {
		Operand operand;
		// Tested first to give a helpful message; as a reserved word, NULL would otherwise fail as
		// a missing column name.
		if (Keyword("null")) {
			Fail("NULL is tested with IS [NOT] NULL");
		}
		if (ReadConstant(operand)) {
			return operand;
		}
		return Resolve(ReadReference());
	}

	// Matches the alias in any case and keeps the column as written, without checking that the
	// table has it. In an ON condition only the sources read so far are found, and two or more
	// already exist, so its columns must be qualified.
	Operand Resolve(const std::pair<std::string, std::string> &reference) const {
		Operand operand;
		operand.column = reference.second;
		if (reference.first.empty()) {
			if (rule_.atoms.size() != 1) {
				throw ViewError(error_kinds::kViewRule.marker + sql_ + "': column '" + reference.second +
				                "' must be qualified by its table's alias");
			}
			operand.table = 0;
			return operand;
		}
		for (size_t i = 0; i < rule_.atoms.size(); i++) {
			if (Lower(rule_.atoms[i].alias) == Lower(reference.first)) {
				operand.table = static_cast<int>(i);
				return operand;
			}
		}
		throw ViewError(error_kinds::kViewRule.marker + sql_ + "': unknown alias '" + reference.first + "'");
	}

	// A reference, not a copy: the text must outlive the parser, as it does in ParseRuleSql.
	const std::string &sql_;
	std::vector<Token> tokens_;
	size_t pos_ = 0;
	// Operand::table holds positions in rule_.atoms, so atoms may be appended but not reordered or
	// removed once a reference is resolved.
	ParsedRule rule_;
};

} // namespace

ParsedRule ParseRuleSql(const std::string &select_sql) {
	return Parser(select_sql).Parse();
}

} // namespace ivm
} // namespace vesk
