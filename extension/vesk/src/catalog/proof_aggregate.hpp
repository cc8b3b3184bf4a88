// What the aggregates that prove a keyless table's identity unique share (ordered_identity_function.cpp,
// identity_runs_function.cpp): the state of one aggregate over a proof kept as it grows (`Proof`,
// with Failed(), Merge() and Proven()), its combine and finalize, and the registration of one
// overload per number of identity columns. A chunk's update is each aggregate's own.
#pragma once

#include <new>
#include <string>

#include "../runtime/common.hpp"
#include "key_columns.hpp"

namespace vesk {
namespace catalog {

// The answers of the proofs: not proven, proven, proven where VARCHAR values were compared by their
// bytes (which says nothing where a collation decides how they group: the caller must know that
// none applies), and a column of a type the proof does not compare (the caller needs another pass).
constexpr int8_t kNotProven = 0;
constexpr int8_t kProven = 1;
constexpr int8_t kProvenByTextBytes = 2;
constexpr int8_t kNotCompared = 3;

// The state of one aggregate: its proof, made at its first row; whether it proves nothing (set too
// where the proof could not be made or grown: running out of memory proves nothing rather than
// failing the statement, and an error set on the function would stay on it for every later
// statement); whether it compared VARCHAR values (by their bytes); whether a column is of a type
// it does not compare (only where the aggregate answers so: else it fails).
template <class Proof>
struct ProofState {
	Proof *proof;
	bool failed;
	bool text;
	bool not_compared;
};

template <class Proof>
ProofState<Proof> &StateOf(duckdb_aggregate_state state) {
	return *reinterpret_cast<ProofState<Proof> *>(state);
}

// The proof of `state`, made at its first row; null when it proves nothing.
template <class Proof>
Proof *ProofFor(ProofState<Proof> &state) {
	if (state.failed) {
		return nullptr;
	}
	if (!state.proof) {
		state.proof = new (std::nothrow) Proof();
		state.failed = !state.proof;
	}
	return state.proof && !state.proof->Failed() ? state.proof : nullptr;
}

template <class Proof>
void FailStates(duckdb_aggregate_state *states, idx_t count) {
	for (idx_t i = 0; i < count; i++) {
		StateOf<Proof>(states[i]).failed = true;
	}
}

template <class Proof>
idx_t ProofStateSize(duckdb_function_info) {
	return sizeof(ProofState<Proof>);
}

template <class Proof>
void InitProofState(duckdb_function_info, duckdb_aggregate_state state) {
	StateOf<Proof>(state) = ProofState<Proof> {nullptr, false, false, false};
}

template <class Proof>
void DestroyProofStates(duckdb_aggregate_state *states, idx_t count) {
	for (idx_t i = 0; i < count; i++) {
		delete StateOf<Proof>(states[i]).proof;
		StateOf<Proof>(states[i]).proof = nullptr;
	}
}

template <class Proof>
void CombineProofs(duckdb_function_info, duckdb_aggregate_state *source, duckdb_aggregate_state *target, idx_t count) {
	for (idx_t i = 0; i < count; i++) {
		ProofState<Proof> &from = StateOf<Proof>(source[i]);
		ProofState<Proof> &into = StateOf<Proof>(target[i]);
		into.text = into.text || from.text;
		into.not_compared = into.not_compared || from.not_compared;
		if (from.failed || into.failed) {
			into.failed = true;
			continue;
		}
		if (!from.proof) {
			continue;
		}
		if (!into.proof) {
			into.proof = from.proof;
			from.proof = nullptr;
			continue;
		}
		try {
			into.proof->Merge(*from.proof);
		} catch (...) {
			into.failed = true;
		}
	}
}

template <class Proof>
void FinalizeProofs(duckdb_function_info, duckdb_aggregate_state *source, duckdb_vector result, idx_t count,
                    idx_t offset) {
	int8_t *out = static_cast<int8_t *>(duckdb_vector_get_data(result));
	for (idx_t i = 0; i < count; i++) {
		ProofState<Proof> &state = StateOf<Proof>(source[i]);
		if (state.not_compared) {
			out[offset + i] = kNotCompared;
			continue;
		}
		bool proven = false;
		try {
			proven = !state.failed && (!state.proof || state.proof->Proven());
		} catch (...) {
			proven = false;
		}
		out[offset + i] = !proven ? kNotProven : (state.text ? kProvenByTextBytes : kProven);
	}
}

// A chunk whose rows are checked among themselves and then added to the proof as one piece
// (identity_runs_function.cpp, identity_blocks_function.cpp): `Chunk` gives `Holds()`, whether
// its rows pass among themselves, and `Piece()`, what the proof keeps of them.
template <class Proof, class Chunk>
class PieceChunk : public ProofChunk {
public:
	using ProofChunk::ProofChunk;

	void Update(duckdb_aggregate_state *states) {
		Proof *proof = OneProof(states);
		if (!proof) {
			return;
		}
		Chunk &chunk = static_cast<Chunk &>(*this);
		if (!chunk.Holds()) {
			proof->Fail();
			return;
		}
		proof->Add(chunk.Piece());
	}

private:
	// The proof the chunk's rows go to; null where nothing is left to do: the chunk is empty, its
	// rows do not share one state or come out of row id order (a grouped use: its states fail), a
	// column is of a type not compared (the state says so), or the proof has failed.
	Proof *OneProof(duckdb_aggregate_state *states) {
		if (size_ == 0) {
			return nullptr;
		}
		if (!OneState(states, size_) || !RowIdsIncrease(row_ids_, row_validity_, size_)) {
			FailStates<Proof>(states, size_);
			return nullptr;
		}
		ProofState<Proof> &state = StateOf<Proof>(states[0]);
		state.text = state.text || text_;
		if (!supported_) {
			state.not_compared = true;
			return nullptr;
		}
		return ProofFor(state);
	}
};

// The update of an aggregate whose chunks are `Chunk`s (`PieceChunk`s).
template <class Proof, class Chunk>
void UpdatePieces(duckdb_function_info, duckdb_data_chunk input, duckdb_aggregate_state *states) {
	try {
		Chunk(input).Update(states);
	} catch (...) {
		FailStates<Proof>(states, duckdb_data_chunk_get_size(input));
	}
}

// Registers `name(rowid BIGINT, k1 ANY, ..)` returning TINYINT, one overload for each number of
// identity columns from `min_columns` to `max_columns`, with the update `update`.
template <class Proof>
void RegisterProofAggregate(duckdb_connection con, const char *name, idx_t min_columns, idx_t max_columns,
                            duckdb_aggregate_update_t update) {
	AggregateSetHandle set(duckdb_create_aggregate_function_set(name));
	handles::LogicalType row_id(duckdb_create_logical_type(DUCKDB_TYPE_BIGINT));
	handles::LogicalType any(duckdb_create_logical_type(DUCKDB_TYPE_ANY));
	handles::LogicalType answer(duckdb_create_logical_type(DUCKDB_TYPE_TINYINT));
	bool ok = true;
	for (idx_t columns = min_columns; columns <= max_columns && ok; columns++) {
		AggregateHandle function(duckdb_create_aggregate_function());
		duckdb_aggregate_function_set_name(function.Get(), name);
		duckdb_aggregate_function_add_parameter(function.Get(), row_id.Get());
		for (idx_t c = 0; c < columns; c++) {
			duckdb_aggregate_function_add_parameter(function.Get(), any.Get());
		}
		duckdb_aggregate_function_set_return_type(function.Get(), answer.Get());
		duckdb_aggregate_function_set_functions(function.Get(), ProofStateSize<Proof>, InitProofState<Proof>, update,
		                                        CombineProofs<Proof>, FinalizeProofs<Proof>);
		duckdb_aggregate_function_set_destructor(function.Get(), DestroyProofStates<Proof>);
		// Rows with a NULL argument are read too: a NULL identity is part of what is proven.
		duckdb_aggregate_function_set_special_handling(function.Get());
		ok = duckdb_add_aggregate_function_to_set(set.Get(), function.Get()) == DuckDBSuccess;
	}
	if (!ok || duckdb_register_aggregate_function_set(con, set.Get()) == DuckDBError) {
		throw Error(std::string("vesk: could not register function ") + name);
	}
}

} // namespace catalog
} // namespace vesk
