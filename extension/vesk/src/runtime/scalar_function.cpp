/*
 * Adapts C++ callbacks to DuckDB's scalar function interface. Registration turns a spec into a
 * DuckDB function that owns a FunctionInfo; BindScalar then makes a CallContext for each bound
 * call, and ExecuteScalar receives both again for each chunk. It hands the chunk to the vector,
 * chunk or row callback, in that order of preference. The latter two read their arguments through
 * RowArgs, which checks them and names the faulty one in its errors, and their answers go through
 * WriteValue. Both DuckDB entry points catch whatever is thrown and report it as the statement's
 * error.
 */
#include "scalar_function.hpp"
#include "runtime/error_kinds.hpp"

#include "memory_budget.hpp"
#include "parallel.hpp"
#include "settings.hpp"

#include <cstring>

namespace vesk {

namespace {

// Gives the plain type id only: for VarcharList that is LIST without its element type, which is
// why CreateType builds list types itself. The return after the switch serves values outside the
// enumeration.
duckdb_type ToDuckType(SqlType type) {
	switch (type) {
	case SqlType::Varchar:
		return DUCKDB_TYPE_VARCHAR;
	case SqlType::Boolean:
		return DUCKDB_TYPE_BOOLEAN;
	case SqlType::BigInt:
		return DUCKDB_TYPE_BIGINT;
	case SqlType::UBigInt:
		return DUCKDB_TYPE_UBIGINT;
	case SqlType::Double:
		return DUCKDB_TYPE_DOUBLE;
	case SqlType::VarcharList:
		return DUCKDB_TYPE_LIST;
	case SqlType::Geometry:
		return DUCKDB_TYPE_GEOMETRY;
	}
	return DUCKDB_TYPE_VARCHAR;
}

handles::LogicalType CreateType(SqlType type) {
	if (type == SqlType::VarcharList) {
		return handles::LogicalType(duckdb_create_list_type(handles::TypeOf(DUCKDB_TYPE_VARCHAR).Get()));
	}
	return handles::TypeOf(ToDuckType(type));
}

// Checks the engine's own output, so a failure is reported as an internal error and not as a fault
// of an argument. The offending bytes are escaped because the error message must itself be valid
// text.
void CheckUtf8(const std::string &text) {
	if (wire::FirstInvalidUtf8(text) != wire::kValidUtf8) {
		throw Error("vesk: internal error: a function produced text that is not valid UTF-8: " +
		            wire::EscapeInvalidUtf8(text));
	}
}

// What one registered overload needs at bind and at execution. DuckDB owns it through
// DeleteFunctionInfo, and its shared pointer keeps the database state alive for as long as the
// function exists. Entries of parameter_names and parameter_types with the same index describe the
// same argument.
struct FunctionInfo {
	std::shared_ptr<DatabaseState> db;
	std::string name;
	std::vector<std::string> parameter_names;
	std::vector<SqlType> parameter_types;
	SqlType return_type;
	RowCallback callback;
	ChunkCallback chunk_callback;
	VectorCallback vector_callback;
	bool usable_after_release;
	bool reads_session;
	bool once_per_chunk;
	std::function<bool(const CallContext &)> at_bind;
};

// Takes an unsigned char because a negative value would index outside the digits. For 0xC3 the
// high half is 12 and the low half 3, giving "C3".
std::string HexByte(unsigned char c) {
	static const char kHex[] = "0123456789ABCDEF";
	return std::string{kHex[c >> 4], kHex[c & 0xF]};
}

void DeleteFunctionInfo(void *data) {
	delete static_cast<FunctionInfo *>(data);
}

void DeleteCallContext(void *data) {
	delete static_cast<CallContext *>(data);
}

// DuckDB may copy a bound expression, and each copy then frees its own bind data with
// DeleteCallContext, so the copy has to be a separate object.
void *CopyCallContext(void *data) {
	return new CallContext(*static_cast<CallContext *>(data));
}

// Gathers what the callbacks must know about the calling connection while its client context is at
// hand. Exceptions must not pass into DuckDB's C interface, so each one ends as a bind error.
void BindScalar(duckdb_bind_info info) {
	try {
		auto function = static_cast<FunctionInfo *>(duckdb_scalar_function_bind_get_extra_info(info));
		auto context = std::make_unique<CallContext>();
		context->db = function->db;
		handles::ClientContext client;
		duckdb_scalar_function_get_client_context(info, client.Out());
		if (client) {
			context->connection_id = duckdb_client_context_get_connection_id(client.Get());
			// Only functions that ask for the session pay for reading it. The values are those at
			// bind time, and execution sees them unchanged through the bind data.
			if (function->reads_session) {
				context->settings = ReadSessionSettings(client.Get());
				context->memory_limit = ReadMemoryBudget(client.Get()).Limit();
				context->threads = ReadThreadLimit(client.Get());
			}
		}
		// Tells a call made by one of the engine's own statements, which must not wait for a pool
		// connection that its caller may be holding.
		context->nested = function->db->pool.OwnsConnection(context->connection_id);
		// Runs after the context is filled in, since at_bind may look at the settings, the
		// connection or the nested flag.
		if (function->at_bind) {
			context->bind_answer = function->at_bind(*context);
		}
		// Ownership passes to DuckDB here; until this line the unique_ptr frees the context if a
		// step above throws.
		duckdb_scalar_function_set_bind_data(info, context.release(), DeleteCallContext);
		duckdb_scalar_function_set_bind_data_copy(info, CopyCallContext);
	} catch (...) {
		ReportCaught([&](const char *message) { duckdb_scalar_function_bind_set_error(info, message); },
		             "vesk: unexpected failure while binding a function");
	}
}

void ExecuteScalar(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		auto function = static_cast<FunctionInfo *>(duckdb_scalar_function_get_extra_info(info));
		auto context = static_cast<CallContext *>(duckdb_scalar_function_get_bind_data(info));
		if (!context) {
			throw Error("vesk: " + function->name + " was called without its bind data");
		}
		// Checked for each chunk as well as being independent of the bind, because the connections
		// may be released between binding and execution.
		if (!function->usable_after_release && context->db->pool.Released()) {
			throw Error(ReleasedMessage());
		}
		// A vector callback writes the output vector itself, so neither the type check nor
		// WriteValue below applies to it.
		if (function->vector_callback) {
			function->vector_callback(*context, input, output);
			return;
		}
		idx_t count = duckdb_data_chunk_get_size(input);
		auto write = [&](idx_t row, const ScalarValue &value) {
			if (!std::holds_alternative<std::monostate>(value)) {
				bool text = function->return_type == SqlType::Varchar || function->return_type == SqlType::Geometry;
				// Compares the value held with the declared return type, so that a mismatch names
				// the function instead of surfacing as a bare variant access error in WriteValue.
				// NULL fits every return type and skips the check. A UBigInt return type matches
				// nothing, as it is accepted for arguments only.
				bool matches = (text && std::holds_alternative<std::string>(value)) ||
				               (function->return_type == SqlType::Boolean && std::holds_alternative<bool>(value)) ||
				               (function->return_type == SqlType::BigInt && std::holds_alternative<int64_t>(value)) ||
				               (function->return_type == SqlType::Double && std::holds_alternative<double>(value)) ||
				               (function->return_type == SqlType::VarcharList &&
				                std::holds_alternative<std::vector<std::string>>(value));
				if (!matches) {
					throw Error("vesk: internal error: " + function->name + " produced a value of the wrong type");
				}
			}
			WriteValue(output, function->return_type, row, value);
		};
		// An empty chunk skips the callback and falls through to the row loop, which then does
		// nothing.
		if (function->chunk_callback && count > 0) {
			std::vector<RowArgs> rows;
			rows.reserve(count);
			for (idx_t row = 0; row < count; row++) {
				rows.emplace_back(function->name, function->parameter_names, input, function->parameter_types, row);
			}
			std::vector<ScalarValue> values = function->chunk_callback(*context, rows);
			// Each answer belongs to the row at the same index, so a shorter list would be read
			// past its end and a longer one would lose answers.
			if (values.size() != count) {
				throw Error("vesk: internal error: " + function->name + " answered another number of rows");
			}
			for (idx_t row = 0; row < count; row++) {
				write(row, values[row]);
			}
			return;
		}
		// Declared outside the loop so that a once_per_chunk function can repeat it: in a chunk of
		// 2048 rows the callback runs for row 0 only, and the other 2047 rows get the same value.
		// Its type was already checked when row 0 was written. The arguments of the later rows are
		// never looked at.
		ScalarValue value;
		for (idx_t row = 0; row < count; row++) {
			if (row > 0 && function->once_per_chunk) {
				WriteValue(output, function->return_type, row, value);
				continue;
			}
			RowArgs args(function->name, function->parameter_names, input, function->parameter_types, row);
			value = function->callback(*context, args);
			write(row, value);
		}
	} catch (...) {
		ReportCaught([&](const char *message) { duckdb_scalar_function_set_error(info, message); },
		             "vesk: unexpected failure in an engine function");
	}
}

// Builds the DuckDB function and the FunctionInfo behind it. The info stays in a unique_ptr until
// the last step, so a throw on the way frees it; after that the returned handle carries it.
handles::ScalarFunction BuildFunction(const std::shared_ptr<DatabaseState> &db, ScalarFunctionSpec spec) {
	auto info = std::make_unique<FunctionInfo>();
	info->db = db;
	info->name = spec.name;
	info->return_type = spec.return_type;
	info->callback = std::move(spec.callback);
	info->chunk_callback = std::move(spec.chunk_callback);
	info->vector_callback = std::move(spec.vector_callback);
	info->usable_after_release = spec.usable_after_release;
	info->reads_session = spec.reads_session;
	info->once_per_chunk = spec.once_per_chunk;
	info->at_bind = std::move(spec.at_bind);

	handles::ScalarFunction function(duckdb_create_scalar_function());
	duckdb_scalar_function_set_name(function.Get(), spec.name.c_str());
	for (auto &parameter : spec.parameters) {
		info->parameter_names.push_back(parameter.first);
		info->parameter_types.push_back(parameter.second);
		duckdb_scalar_function_add_parameter(function.Get(), CreateType(parameter.second).Get());
	}
	duckdb_scalar_function_set_return_type(function.Get(), CreateType(spec.return_type).Get());
	// Without the volatile mark DuckDB may fold a call with constant arguments or reuse its
	// result, which is right only for a pure function.
	if (!spec.pure) {
		duckdb_scalar_function_set_volatile(function.Get());
	}
	// By default DuckDB answers NULL for a row with a NULL argument without a call. Special
	// handling turns that off, so callbacks do see NULLs and the RowArgs readers have to deal with
	// them.
	duckdb_scalar_function_set_special_handling(function.Get());
	duckdb_scalar_function_set_bind(function.Get(), BindScalar);
	duckdb_scalar_function_set_function(function.Get(), ExecuteScalar);
	duckdb_scalar_function_set_extra_info(function.Get(), info.release(), DeleteFunctionInfo);
	return function;
}

} // namespace

// Writes one value into row `row` of the output. The variant must hold the C++ type that belongs
// to `type`, or std::get throws; NULL is accepted for every type.
void WriteValue(duckdb_vector output, SqlType type, idx_t row, const ScalarValue &value) {
	if (std::holds_alternative<std::monostate>(value)) {
		// A vector without NULLs may have no validity mask, so the mask must be made before its
		// pointer is fetched.
		duckdb_vector_ensure_validity_writable(output);
		duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), row);
		return;
	}
	switch (type) {
	case SqlType::Varchar: {
		const auto &text = std::get<std::string>(value);
		CheckUtf8(text);
		duckdb_vector_assign_string_element_len(output, row, text.data(), text.size());
		break;
	}
	// Geometry is binary, so unlike Varchar it gets no UTF-8 check.
	case SqlType::Geometry: {
		const auto &bytes = std::get<std::string>(value);
		duckdb_vector_assign_string_element_len(output, row, bytes.data(), bytes.size());
		break;
	}
	case SqlType::VarcharList: {
		const auto &items = std::get<std::vector<std::string>>(value);
		// All rows of a list vector share one child vector, and each row's items are appended
		// behind those already there. If row 0 writes 2 items and row 1 writes 3, their entries
		// are (offset 0, length 2) and (offset 2, length 3), and the child ends at size 5.
		idx_t offset = duckdb_list_vector_get_size(output);
		// Room must exist before the items are written, as assigning a child element does not grow
		// the vector.
		if (duckdb_list_vector_reserve(output, offset + items.size()) == DuckDBError) {
			throw Error(std::string(error_kinds::kOutOfMemory.marker) + " while writing a list");
		}
		duckdb_vector child = duckdb_list_vector_get_child(output);
		for (size_t i = 0; i < items.size(); i++) {
			CheckUtf8(items[i]);
			duckdb_vector_assign_string_element_len(child, offset + i, items[i].data(), items[i].size());
		}
		duckdb_list_vector_set_size(output, offset + items.size());
		auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
		entries[row].offset = offset;
		entries[row].length = items.size();
		break;
	}
	case SqlType::Boolean:
		static_cast<bool *>(duckdb_vector_get_data(output))[row] = std::get<bool>(value);
		break;
	case SqlType::BigInt:
		static_cast<int64_t *>(duckdb_vector_get_data(output))[row] = std::get<int64_t>(value);
		break;
	case SqlType::UBigInt:
		throw Error("vesk: internal error: UBIGINT is not a result type");
	case SqlType::Double:
		static_cast<double *>(duckdb_vector_get_data(output))[row] = std::get<double>(value);
		break;
	}
}

RowArgs::RowArgs(const std::string &function, const std::vector<std::string> &names, duckdb_data_chunk input,
                 const std::vector<SqlType> &types, idx_t row)
    : function_(function), names_(names), input_(input), types_(types), row_(row) {
}

// Makes a row from text values held outside any chunk. `values` must point to one entry per type.
// Since there is no vector to read, every parameter has to be Varchar, and the readers test
// values_ before they touch input_.
RowArgs::RowArgs(const std::string &function, const std::vector<std::string> &names, const std::vector<SqlType> &types,
                 const std::optional<std::string> *values)
    : function_(function), names_(names), input_(nullptr), types_(types), row_(0), values_(values) {
	for (SqlType type : types) {
		if (type != SqlType::Varchar) {
			throw Error("vesk: internal error: " + function + " takes an argument that is not text");
		}
	}
}

bool RowArgs::IsNull(size_t index) const {
	if (values_) {
		return !values_[index].has_value();
	}
	duckdb_vector vector = duckdb_data_chunk_get_vector(input_, index);
	// A null validity pointer means that the column has no NULL in this chunk.
	uint64_t *validity = duckdb_vector_get_validity(vector);
	return validity && !duckdb_validity_row_is_valid(validity, row_);
}

// The view points into the chunk or the held values and is valid only as long as they are. NULL
// reads as an empty view, so a caller that must tell the two apart asks IsNull or uses
// PresentText.
std::string_view RowArgs::Text(size_t index) const {
	if (types_[index] != SqlType::Varchar) {
		throw Error("vesk: internal error: argument " + names_[index] + " of " + function_ + " is not text");
	}
	if (IsNull(index)) {
		return std::string_view();
	}
	std::string_view text;
	if (values_) {
		text = *values_[index];
	} else {
		duckdb_vector vector = duckdb_data_chunk_get_vector(input_, index);
		auto strings = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector));
		// The address of the element in the vector is needed, not a copy: DuckDB stores short
		// strings inside duckdb_string_t itself, so a view into a local copy would dangle.
		duckdb_string_t *value = &strings[row_];
		text = std::string_view(duckdb_string_t_data(value), duckdb_string_t_length(*value));
	}
	// DuckDB checks the text it stores, but not every source does (an Arrow buffer is read
	// as it is); nothing the engine keeps or echoes may be malformed.
	size_t bad = wire::FirstInvalidUtf8(text);
	if (bad != wire::kValidUtf8) {
		Fail(index, "is not valid UTF-8 (byte 0x" + HexByte(static_cast<unsigned char>(text[bad])) + " at offset " +
		                std::to_string(bad) + ")");
	}
	return text;
}

std::string_view RowArgs::GeometryBytes(size_t index) const {
	// This also stops rows made from text values, whose types are all Varchar, before their null
	// input_ is used.
	if (types_[index] != SqlType::Geometry) {
		throw Error("vesk: internal error: argument " + names_[index] + " of " + function_ + " is not a geometry");
	}
	if (IsNull(index)) {
		Fail(index, "must not be NULL");
	}
	duckdb_vector vector = duckdb_data_chunk_get_vector(input_, index);
	auto strings = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector));
	duckdb_string_t *value = &strings[row_];
	return std::string_view(duckdb_string_t_data(value), duckdb_string_t_length(*value));
}

std::string RowArgs::RequiredText(size_t index) const {
	if (IsNull(index)) {
		Fail(index, "must not be NULL");
	}
	auto text = Text(index);
	if (text.empty()) {
		Fail(index, "must not be empty");
	}
	return std::string(text);
}

// Only the length is judged here, in bytes and not characters; NULL and empty names pass on to
// RequiredText, which refuses them with its own messages.
std::string RowArgs::Name(size_t index) const {
	if (!IsNull(index) && Text(index).size() > kMaxNameBytes) {
		Fail(index, "is a name of " + std::to_string(Text(index).size()) + " bytes; names are at most " +
		                std::to_string(kMaxNameBytes) + " bytes");
	}
	return RequiredText(index);
}

// Refuses NULL but, unlike RequiredText, lets an empty string through.
std::string RowArgs::PresentText(size_t index) const {
	if (IsNull(index)) {
		Fail(index, "must not be NULL");
	}
	return std::string(Text(index));
}

// Reads the column's data as bool without consulting the declared type, so the caller must ask
// only for a Boolean argument. The same holds for Double with its own type.
bool RowArgs::Bool(size_t index) const {
	if (values_) {
		throw Error("vesk: internal error: argument " + names_[index] + " of " + function_ + " is not text");
	}
	if (IsNull(index)) {
		Fail(index, "must not be NULL");
	}
	duckdb_vector vector = duckdb_data_chunk_get_vector(input_, index);
	return static_cast<bool *>(duckdb_vector_get_data(vector))[row_];
}

int64_t RowArgs::BigInt(size_t index) const {
	if (values_) {
		throw Error("vesk: internal error: argument " + names_[index] + " of " + function_ + " is not text");
	}
	if (IsNull(index)) {
		Fail(index, "must not be NULL");
	}
	duckdb_vector vector = duckdb_data_chunk_get_vector(input_, index);
	// An unsigned argument is accepted as long as it fits the signed result: 9223372036854775807
	// passes, 9223372036854775808 is refused instead of turning negative.
	if (types_[index] == SqlType::UBigInt) {
		uint64_t value = static_cast<uint64_t *>(duckdb_vector_get_data(vector))[row_];
		if (value > static_cast<uint64_t>(INT64_MAX)) {
			Fail(index, "must be below 2^63");
		}
		return static_cast<int64_t>(value);
	}
	return static_cast<int64_t *>(duckdb_vector_get_data(vector))[row_];
}

double RowArgs::Double(size_t index) const {
	if (values_) {
		throw Error("vesk: internal error: argument " + names_[index] + " of " + function_ + " is not text");
	}
	if (IsNull(index)) {
		Fail(index, "must not be NULL");
	}
	duckdb_vector vector = duckdb_data_chunk_get_vector(input_, index);
	return static_cast<double *>(duckdb_vector_get_data(vector))[row_];
}

std::vector<std::optional<std::string>> RowArgs::TextList(size_t index) const {
	if (types_[index] != SqlType::VarcharList) {
		throw Error("vesk: internal error: argument " + names_[index] + " of " + function_ + " is not a list");
	}
	if (IsNull(index)) {
		Fail(index, "must not be NULL");
	}
	duckdb_vector vector = duckdb_data_chunk_get_vector(input_, index);
	// The entry locates this row's items in the child vector shared by all rows. With offset 5 and
	// length 2 the loop reads child items 5 and 6, and a fault in item 6 is reported as entry 2,
	// counted within the row.
	const duckdb_list_entry &entry = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(vector))[row_];
	duckdb_vector child = duckdb_list_vector_get_child(vector);
	uint64_t *validity = duckdb_vector_get_validity(child);
	auto strings = static_cast<duckdb_string_t *>(duckdb_vector_get_data(child));
	std::vector<std::optional<std::string>> items;
	for (idx_t i = entry.offset; i < entry.offset + entry.length; i++) {
		// An item that is NULL becomes nullopt and keeps its place, so positions in the result
		// match those in the list.
		if (validity && !duckdb_validity_row_is_valid(validity, i)) {
			items.emplace_back();
			continue;
		}
		std::string_view text(duckdb_string_t_data(&strings[i]), duckdb_string_t_length(strings[i]));
		size_t bad = wire::FirstInvalidUtf8(text);
		if (bad != wire::kValidUtf8) {
			Fail(index, "holds text that is not valid UTF-8 (entry " + std::to_string(i - entry.offset + 1) + ")");
		}
		items.emplace_back(std::string(text));
	}
	return items;
}

// Always throws, which the readers rely on: they go on to the data without a return after calling
// it. Positions are shown from 1, so index 0 reads as "argument 1".
void RowArgs::Fail(size_t index, const std::string &problem) const {
	throw Error(function_ + ": argument " + std::to_string(index + 1) + " (" + names_[index] + ") " + problem);
}

void RegisterScalarFunction(duckdb_connection con, const std::shared_ptr<DatabaseState> &db,
                            ScalarFunctionSpec spec) {
	// Copied first because the spec is moved away before the error message may need the name.
	std::string name = spec.name;
	// DuckDB keeps its own copy of a registered function, so the temporary handle may be destroyed
	// at the end of this statement.
	if (duckdb_register_scalar_function(con, BuildFunction(db, std::move(spec)).Get()) == DuckDBError) {
		throw Error("vesk: could not register function " + name);
	}
}

void RegisterScalarFunctionSet(duckdb_connection con, const std::shared_ptr<DatabaseState> &db,
                               std::vector<ScalarFunctionSpec> overloads) {
	// An empty set has no first overload to take the name from, and nothing to register.
	if (overloads.empty()) {
		return;
	}
	std::string name = overloads.front().name;
	handles::ScalarFunctionSet set(duckdb_create_scalar_function_set(name.c_str()));
	bool ok = true;
	for (auto &spec : overloads) {
		// After the first failure the && skips building and adding the remaining overloads, and
		// also the registration below, so a partly filled set is never registered.
		ok = ok && duckdb_add_scalar_function_to_set(set.Get(), BuildFunction(db, std::move(spec)).Get()) == DuckDBSuccess;
	}
	ok = ok && duckdb_register_scalar_function_set(con, set.Get()) == DuckDBSuccess;
	if (!ok) {
		throw Error("vesk: could not register function " + name);
	}
}

} // namespace vesk
