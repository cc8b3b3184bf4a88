/*
 * Keeps the outcome of compiles under one mutex, in two maps: one keyed by connection, one by
 * thread. Record and RecordFailure overwrite the entry that EntryFor picks and stamp it with the
 * next sequence number. Entries of the calling thread are also copied by PublishLocked into that
 * thread's slot of atomics. The probes take the same lock and let Latest compare the stamps of the
 * two candidate entries.
 */
#include "compile/compile_sessions.hpp"

namespace vesk {
namespace compile {

namespace {

// Looks up without inserting, unlike the operator[] in EntryFor, so a probe leaves no empty record
// behind.
template <class Map, class Key>
const typename Map::mapped_type *Find(const Map &map, const Key &key) {
	auto it = map.find(key);
	return it == map.end() ? nullptr : &it->second;
}

} // namespace

CompileSessions::Entry &CompileSessions::EntryFor(uint64_t connection_id, bool has_connection) {
	return has_connection ? by_connection_[connection_id] : by_thread_[std::this_thread::get_id()];
}

void CompileSessions::Record(uint64_t connection_id, bool has_connection, const CompileResult &result) {
	std::lock_guard<std::mutex> lock(mutex_);
	Entry &entry = EntryFor(connection_id, has_connection);
	entry.contradiction = result.contradiction;
	entry.checked_identities = result.checked_identities;
	for (const auto &name : result.keyed_identities) {
		// The mark keeps a concept checked by primary key distinct from the same name in
		// checked_identities.
		entry.checked_identities.push_back(kPrimaryKeyMark + name);
	}
	entry.sequence = ++sequence_;
	if (result.used_asserted_key) {
		entry.asserted_key_compiles++;
	}
	if (!has_connection) {
		PublishLocked(entry);
	}
	// Moves for connection compiles too, while the slot stays put: after thread compile 7 and
	// connection compile 8, the count reads 8 and the slot still 7.
	published_sequence_.store(static_cast<int64_t>(sequence_), std::memory_order_release);
}

void CompileSessions::RecordFailure(uint64_t connection_id, bool has_connection) {
	std::lock_guard<std::mutex> lock(mutex_);
	Entry &entry = EntryFor(connection_id, has_connection);
	// asserted_key_compiles is left alone, since it is a running total and not part of the last
	// outcome.
	entry.contradiction = false;
	entry.checked_identities.clear();
	entry.sequence = ++sequence_;
	if (!has_connection) {
		PublishLocked(entry);
	}
	published_sequence_.store(static_cast<int64_t>(sequence_), std::memory_order_release);
}

CompileSessions::ThreadOutcome &CompileSessions::ThreadOutcomeLocked() {
	auto &outcome = thread_outcomes_[std::this_thread::get_id()];
	// The outcome sits behind a unique_ptr and is created once, so the slot's address holds for
	// later calls.
	if (!outcome) {
		outcome = std::make_unique<ThreadOutcome>();
		auto &values = outcome->slot.values;
		values[0].store(static_cast<int64_t>(reinterpret_cast<intptr_t>(&published_sequence_)));
		for (int i = 1; i < 6; i++) {
			values[i].store(0);
		}
		values[5].store(static_cast<int64_t>(reinterpret_cast<intptr_t>(outcome->names.c_str())));
	}
	return *outcome;
}

void CompileSessions::PublishLocked(const Entry &entry) {
	ThreadOutcome &outcome = ThreadOutcomeLocked();
	auto &values = outcome.slot.values;
	// A reader that finds the number moved reads the rest after it: the number goes last.
	values[1].store(0, std::memory_order_release);
	outcome.names.clear();
	// Names "A" and "\x01B" give the five bytes A, NUL, \x01, B, NUL, so values[3] becomes 2 and
	// values[4] becomes 5.
	for (const auto &name : entry.checked_identities) {
		outcome.names += name;
		outcome.names.push_back('\0');
	}
	values[2].store(entry.contradiction ? 1 : 0, std::memory_order_relaxed);
	values[3].store(static_cast<int64_t>(entry.checked_identities.size()), std::memory_order_relaxed);
	values[4].store(static_cast<int64_t>(outcome.names.size()), std::memory_order_relaxed);
	// Stored anew each time because appending may have reallocated the string.
	values[5].store(static_cast<int64_t>(reinterpret_cast<intptr_t>(outcome.names.c_str())), std::memory_order_relaxed);
	values[1].store(static_cast<int64_t>(entry.sequence), std::memory_order_release);
}

CompileSessions::OutcomeSlot &CompileSessions::ThreadSlot() {
	std::lock_guard<std::mutex> lock(mutex_);
	return ThreadOutcomeLocked().slot;
}

const CompileSessions::Entry *CompileSessions::Latest(uint64_t connection_id) const {
	const Entry *latest = Find(by_connection_, connection_id);
	const Entry *thread = Find(by_thread_, std::this_thread::get_id());
	// Stamps come from one counter, so two recorded entries never tie.
	if (thread && (!latest || thread->sequence > latest->sequence)) {
		latest = thread;
	}
	return latest;
}

bool CompileSessions::LastContradiction(uint64_t connection_id) {
	std::lock_guard<std::mutex> lock(mutex_);
	const Entry *latest = Latest(connection_id);
	return latest && latest->contradiction;
}

std::vector<std::string> CompileSessions::LastCheckedIdentities(uint64_t connection_id) {
	std::lock_guard<std::mutex> lock(mutex_);
	const Entry *latest = Latest(connection_id);
	return latest ? latest->checked_identities : std::vector<std::string>();
}

int64_t CompileSessions::AssertedKeyCompiles(uint64_t connection_id) {
	std::lock_guard<std::mutex> lock(mutex_);
	// Sums both records rather than taking the newer one.
	int64_t count = 0;
	if (auto *conn = Find(by_connection_, connection_id)) {
		count += conn->asserted_key_compiles;
	}
	if (auto *thread = Find(by_thread_, std::this_thread::get_id())) {
		count += thread->asserted_key_compiles;
	}
	return count;
}

} // namespace compile
} // namespace vesk
