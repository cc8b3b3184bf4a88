// The outcome of the last compile, per connection, for the compile probes of one database.
//
// The replacement scan is not told which connection it serves (the C API gives it no client
// context), so its compiles are recorded per thread as well: the probes report whichever of the
// two records is newer. One object per database, held by its `DatabaseState`. Thread-safe.
#pragma once

#include "compile/compiler.hpp"

#include <cstdint>
#include <map>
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
	// The concepts whose checked identity the last compile rested on (CompileResult::checked_identities).
	std::vector<std::string> LastCheckedIdentities(uint64_t connection_id);
	int64_t AssertedKeyCompiles(uint64_t connection_id);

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

	std::mutex mutex_;
	uint64_t sequence_ = 0;
	std::map<uint64_t, Entry> by_connection_;
	std::map<std::thread::id, Entry> by_thread_;
};

} // namespace compile
} // namespace vesk
