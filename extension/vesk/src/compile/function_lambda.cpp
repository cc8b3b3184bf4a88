// The function argument of list_filter, list_transform and list_reduce. The library carries it as
// text ("x -> x > 2" or "lambda x: x > 2"); the text is read under a small grammar and written
// again from its parts, so nothing of it reaches the SQL unread:
//
//   lambda := "lambda" params ":" expr | params "->" expr | "(" params ")" "->" expr
//   params := name ("," name)*
//   expr   := or;  or := and ("OR" and)*;  and := not ("AND" not)*;  not := "NOT" not | test
//   test   := sum [("=" | "==" | "!=" | "<>" | "<" | "<=" | ">" | ">=") sum | "IS" ["NOT"] "NULL"]
//   sum    := product (("+" | "-" | "||") product)*;  product := unary (("*" | "/" | "//" | "%") unary)*
//   unary  := "-" unary | atom
//   atom   := number | 'text' | TRUE | FALSE | NULL | parameter | function "(" [expr ("," expr)*] ")" | "(" expr ")"
//
// A name is a parameter of the lambda or a function of the table that DuckDB calls by its own
// name; anything else is refused.
#include "compile/compile_error.hpp"
#include "compile/function_table.hpp"
#include "compile/sql_text.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace vesk {
namespace compile {

namespace {

// Rewrites a lambda's text as DuckDB lambda SQL by recursive descent. Tokenize first splits the
// whole text, then LambdaReader walks the tokens with one shared cursor, pos_. Each grammar method
// consumes its own part, returns the SQL for it and leaves pos_ on the first token it did not
// take, so the methods nest from the loosest operator down to Atom. Problems are thrown through
// Refuse with an offset into the lambda's text.
enum class Tok { Name, Number, Text, Op, End };

struct Token {
	Tok kind;
	std::string text;
	size_t offset;
};

// Depth counts grammar levels, not parentheses. One pair of parentheses leads from Or down to Atom
// and back to Or, which adds 8, so seven nested pairs pass and the eighth is refused.
constexpr size_t kMaxDepth = 64;

std::string Upper(std::string s) {
	for (auto &c : s) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return s;
}

// Being noreturn, it can end a switch case or a check in Atom with no return after it.
[[noreturn]] void Refuse(const std::string &problem, size_t offset) {
	throw CompileError("vesk: the lambda of a list function " + problem + " (at offset " + std::to_string(offset) +
	                   ")");
}

std::vector<Token> Tokenize(const std::string &s) {
	std::vector<Token> out;
	size_t i = 0;
	// The bounds test lets callers ask about positions past the end, as the look-ahead after a dot
	// or an exponent does.
	auto digit = [&](size_t k) { return k < s.size() && std::isdigit(static_cast<unsigned char>(s[k])); };
	while (i < s.size()) {
		unsigned char c = static_cast<unsigned char>(s[i]);
		if (std::isspace(c)) {
			i++;
		} else if (std::isalpha(c) || c == '_') {
			size_t start = i;
			while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) {
				i++;
			}
			out.push_back({Tok::Name, s.substr(start, i - start), start});
		} else if (digit(i)) {
			size_t start = i;
			while (digit(i)) {
				i++;
			}
			// A dot belongs to the number only when a digit follows. In "1." the dot is left over,
			// matches no operator and is refused.
			if (i < s.size() && s[i] == '.' && digit(i + 1)) {
				i++;
				while (digit(i)) {
					i++;
				}
			}
			if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
				size_t e = i + 1;
				if (e < s.size() && (s[e] == '+' || s[e] == '-')) {
					e++;
				}
				if (!digit(e)) {
					Refuse("has a malformed number", start);
				}
				i = e;
				while (digit(i)) {
					i++;
				}
			}
			out.push_back({Tok::Number, s.substr(start, i - start), start});
		} else if (c == '\'') {
			size_t start = i++;
			std::string text;
			bool closed = false;
			while (i < s.size()) {
				if (s[i] == '\'') {
					// A doubled quote stands for one quote inside the text, so 'it''s' is stored
					// as it's; Atom quotes it again on output.
					if (i + 1 < s.size() && s[i + 1] == '\'') {
						text += '\'';
						i += 2;
						continue;
					}
					i++;
					closed = true;
					break;
				}
				text += s[i++];
			}
			if (!closed) {
				Refuse("has an unclosed text", start);
			}
			out.push_back({Tok::Text, text, start});
		} else {
			// Two-character operators come before their one-character prefixes, since the first
			// match wins: with "-" ahead of "->", the arrow would be read as "-" and ">".
			static const char *const kOps[] = {"->", "==", "!=", "<>", "<=", ">=", "||", "//", "=", "<", ">", "+",
			                                   "-",  "*",  "/",  "%",  "(",  ")",  ",",  ":"};
			bool found = false;
			for (auto *op : kOps) {
				size_t n = std::char_traits<char>::length(op);
				if (s.compare(i, n, op) == 0) {
					out.push_back({Tok::Op, op, i});
					i += n;
					found = true;
					break;
				}
			}
			if (!found) {
				Refuse("holds the character " + QuoteString(std::string(1, s[i])) + ", which it does not allow", i);
			}
		}
	}
	// The closing End token lets the reader look at tokens_[pos_] without a bounds check.
	out.push_back({Tok::End, "", s.size()});
	return out;
}

class LambdaReader {
public:
	explicit LambdaReader(const std::string &text) : tokens_(Tokenize(text)) {
	}

	// params is the number of parameters the function requires. With 1, "x -> x > 2" becomes
	// lambda x: (x > 2), the names passing through QuoteIdent.
	std::string Read(size_t params) {
		std::vector<std::string> names;
		bool keyword = IsWord("LAMBDA");
		if (keyword) {
			pos_++;
		}
		bool parenthesised = !keyword && IsOp("(");
		if (parenthesised) {
			pos_++;
		}
		// The ++pos_ in the loop condition steps over the comma; it is never zero there, so it
		// cannot end the loop.
		do {
			const Token &t = Next();
			if (t.kind != Tok::Name || IsKeyword(t.text)) {
				Refuse("must begin with its parameter names", t.offset);
			}
			for (auto &seen : names) {
				if (seen == t.text) {
					Refuse("names the parameter " + QuoteString(t.text) + " twice", t.offset);
				}
			}
			names.push_back(t.text);
		} while (IsOp(",") && ++pos_);
		if (parenthesised) {
			Expect(")");
		}
		Expect(keyword ? ":" : "->");
		// The element (and for list_reduce the accumulator first), optionally followed by its index.
		if (names.size() != params && names.size() != params + 1) {
			Refuse("takes " + std::to_string(params) + " parameter" + (params == 1 ? "" : "s") +
			           (params == 1 ? " (and optionally the index)" : " (and optionally the index)"),
			       tokens_[0].offset);
		}
		// Must be set before the body is read, because Atom resolves names against it.
		params_ = names;
		std::string body = Or(0);
		if (tokens_[pos_].kind != Tok::End) {
			Refuse("has unexpected text after its body", tokens_[pos_].offset);
		}
		std::string out = "lambda ";
		for (size_t i = 0; i < names.size(); i++) {
			out += (i ? ", " : "") + QuoteIdent(names[i]);
		}
		return out + ": " + body;
	}

private:
	std::vector<Token> tokens_;
	size_t pos_ = 0;
	std::vector<std::string> params_;

	// Case is ignored, so a parameter cannot be called null or Not either.
	static bool IsKeyword(const std::string &word) {
		std::string u = Upper(word);
		return u == "AND" || u == "OR" || u == "NOT" || u == "IS" || u == "NULL" || u == "TRUE" || u == "FALSE" ||
		       u == "LAMBDA";
	}
	// word must be given in upper case, as only the token is converted.
	bool IsWord(const char *word) const {
		return tokens_[pos_].kind == Tok::Name && Upper(tokens_[pos_].text) == word;
	}
	bool IsOp(const char *op) const {
		return tokens_[pos_].kind == Tok::Op && tokens_[pos_].text == op;
	}
	// Never moves past End, so pos_ stays a valid index. The reference stays valid through nested
	// calls because tokens_ does not change after construction.
	const Token &Next() {
		const Token &t = tokens_[pos_];
		if (t.kind != Tok::End) {
			pos_++;
		}
		return t;
	}
	void Expect(const char *op) {
		if (!IsOp(op)) {
			Refuse(std::string("expects ") + QuoteString(op), tokens_[pos_].offset);
		}
		pos_++;
	}
	void Deeper(size_t depth) const {
		if (depth > kMaxDepth) {
			Refuse("is nested too deeply", tokens_[pos_].offset);
		}
	}

	// Each operation is written with its own parentheses, so the grouping read here is the one
	// DuckDB sees: a OR b OR c becomes ((a OR b) OR c).
	std::string Or(size_t depth) {
		Deeper(depth);
		std::string left = And(depth + 1);
		while (IsWord("OR")) {
			pos_++;
			left = "(" + left + " OR " + And(depth + 1) + ")";
		}
		return left;
	}
	std::string And(size_t depth) {
		std::string left = Not(depth + 1);
		while (IsWord("AND")) {
			pos_++;
			left = "(" + left + " AND " + Not(depth + 1) + ")";
		}
		return left;
	}
	// NOT binds looser than a comparison: NOT x = 1 becomes (NOT (x = 1)).
	std::string Not(size_t depth) {
		Deeper(depth);
		if (IsWord("NOT")) {
			pos_++;
			return "(NOT " + Not(depth + 1) + ")";
		}
		return Test(depth + 1);
	}
	// Takes at most one comparison. In a < b < c the second "<" is left unread, and the caller
	// refuses it as unexpected.
	std::string Test(size_t depth) {
		std::string left = Sum(depth + 1);
		if (IsWord("IS")) {
			pos_++;
			bool negated = IsWord("NOT");
			if (negated) {
				pos_++;
			}
			if (!IsWord("NULL")) {
				Refuse("allows only IS NULL and IS NOT NULL", tokens_[pos_].offset);
			}
			pos_++;
			return "(" + left + (negated ? " IS NOT NULL)" : " IS NULL)");
		}
		static const char *const kTests[][2] = {{"=", "="},  {"==", "="}, {"!=", "<>"}, {"<>", "<>"},
		                                        {"<", "<"},  {"<=", "<="}, {">", ">"},  {">=", ">="}};
		for (auto &test : kTests) {
			if (IsOp(test[0])) {
				pos_++;
				return "(" + left + " " + test[1] + " " + Sum(depth + 1) + ")";
			}
		}
		return left;
	}
	// The three operators share one level and group from the left: a + b || c becomes ((a + b) ||
	// c).
	std::string Sum(size_t depth) {
		std::string left = Product(depth + 1);
		while (IsOp("+") || IsOp("-") || IsOp("||")) {
			std::string op = Next().text;
			left = "(" + left + " " + op + " " + Product(depth + 1) + ")";
		}
		return left;
	}
	std::string Product(size_t depth) {
		std::string left = Unary(depth + 1);
		while (IsOp("*") || IsOp("/") || IsOp("//") || IsOp("%")) {
			std::string op = Next().text;
			left = "(" + left + " " + op + " " + Unary(depth + 1) + ")";
		}
		return left;
	}
	// The parentheses keep two minus signs apart: --x becomes (-(-x)), where a bare -- would start
	// an SQL comment.
	std::string Unary(size_t depth) {
		Deeper(depth);
		if (IsOp("-")) {
			pos_++;
			return "(-" + Unary(depth + 1) + ")";
		}
		return Atom(depth + 1);
	}
	std::string Atom(size_t depth) {
		const Token &t = Next();
		switch (t.kind) {
		case Tok::Number:
			return t.text;
		case Tok::Text:
			return QuoteString(t.text);
		case Tok::Op:
			if (t.text == "(") {
				// No parentheses are added here, since any operation inside already carries its
				// own.
				std::string inner = Or(depth + 1);
				Expect(")");
				return inner;
			}
			Refuse("has " + QuoteString(t.text) + " where a value belongs", t.offset);
		case Tok::End:
			Refuse("ends where a value belongs", t.offset);
		case Tok::Name:
			break;
		}
		std::string word = Upper(t.text);
		if (word == "TRUE" || word == "FALSE" || word == "NULL") {
			return word;
		}
		// Parameters are tried before functions and, unlike keywords, must match in case.
		for (auto &p : params_) {
			if (p == t.text) {
				return QuoteIdent(p);
			}
		}
		if (!IsOp("(")) {
			Refuse("names " + QuoteString(t.text) + ", which is none of its parameters", t.offset);
		}
		const ScalarEntry *entry = FindScalarFunction(t.text);
		// An entry with a form is refused: forms take a wire call node, and the lambda has only
		// text.
		if (!entry || entry->form) {
			Refuse("calls " + QuoteString(t.text) + ", which is no function it may call", t.offset);
		}
		pos_++;
		std::vector<std::string> args;
		if (!IsOp(")")) {
			do {
				args.push_back(Or(depth + 1));
			} while (IsOp(",") && ++pos_);
		}
		Expect(")");
		int count = static_cast<int>(args.size());
		// A negative max_args means there is no upper limit.
		if (count < entry->min_args || (entry->max_args >= 0 && count > entry->max_args)) {
			Refuse("calls " + QuoteString(t.text) + " with " + std::to_string(count) + " arguments", t.offset);
		}
		return PlainCall(*entry, std::move(args));
	}
};

} // namespace

std::string RenderLambda(const std::string &text, size_t params) {
	return LambdaReader(text).Read(params);
}

} // namespace compile
} // namespace vesk
