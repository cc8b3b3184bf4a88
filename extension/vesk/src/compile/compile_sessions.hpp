// The outcome of the last compile, per connection, for the compile probes of one database.
//
// The replacement scan is not told which connection it serves (the C API gives it no client
// context), so its compiles are recorded per thread as well: the probes report whichever of the
// two records is newer. One object per database, held by its `DatabaseState`. Thread-safe.
#pragma once

#include "compile/compiler.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace compile {

class CompileSessions {
public:
	// `has_connection` false: the compile of the replacement scan, recorded for the calling thread.
	void Record(uint64_t connection_id, bool has_connection, const CompileResult &result);
	void RecordFailure(uint64_t connection_id, bool has_connection);

	// Called on the binding thread of the asking statement.
	bool LastContradiction(uint64_t connection_id);
	// The concepts whose identity the last compile rested on: those of its checked identities
	// (CompileResult::checked_identities) by name, then those of its primary keys
	// (CompileResult::keyed_identities), each name after kPrimaryKeyMark.
	std::vector<std::string> LastCheckedIdentities(uint64_t connection_id);
	// Marks a name of LastCheckedIdentities as a concept whose primary key the compile rested on.
	static constexpr char kPrimaryKeyMark = '\x01';
	int64_t AssertedKeyCompiles(uint64_t connection_id);

	// What the calling thread's last compile of the replacement scan found, for reading from
	// outside without a statement: six 64-bit integers at one address for the life of this object.
	// [0] the address of this database's count of recorded compiles (each compile, of any thread or
	// connection, takes the next number), [1] the number of the thread's last recorded compile (0:
	// none), [2] its contradiction flag (0 or 1), [3] how many names LastCheckedIdentities would
	// give for it, [4] the length and [5] the address of those names, each followed by a NUL byte.
	// The calling thread alone writes its slot, when it records a compile; a reader on that thread,
	// between two of its statements, sees a settled slot. When the number in [1] equals the count in [0]
	// and both moved during a statement, no other compile was recorded since the thread's one, so
	// it is the one the probes above would report.
	struct OutcomeSlot {
		std::atomic<int64_t> values[6];
	};
	OutcomeSlot &ThreadSlot();

private:
	struct Entry {
		bool contradiction = false;
		std::vector<std::string> checked_identities;
		int64_t asserted_key_compiles = 0;
		uint64_t sequence = 0;
	};
	Entry &EntryFor(uint64_t connection_id, bool has_connection);
	// The newer of the connection's record and the calling thread's, or null.
	const Entry *Latest(uint64_t connection_id) const;

	struct ThreadOutcome {
		OutcomeSlot slot;
		std::string names;
	};
	ThreadOutcome &ThreadOutcomeLocked();
	void PublishLocked(const Entry &entry);

	std::mutex mutex_;
	uint64_t sequence_ = 0;
	// The count of recorded compiles (sequence_), where slots point at it.
	std::atomic<int64_t> published_sequence_ {0};
	std::map<std::thread::id, std::unique_ptr<ThreadOutcome>> thread_outcomes_;
	std::map<uint64_t, Entry> by_connection_;
	std::map<std::thread::id, Entry> by_thread_;
};

} // namespace compile
} // namespace vesk
