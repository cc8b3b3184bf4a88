#include "compile/compile_sessions.hpp"

namespace vesk {
namespace compile {

namespace {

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
	entry.sequence = ++sequence_;
	if (result.used_asserted_key) {
		entry.asserted_key_compiles++;
	}
}

void CompileSessions::RecordFailure(uint64_t connection_id, bool has_connection) {
	std::lock_guard<std::mutex> lock(mutex_);
	Entry &entry = EntryFor(connection_id, has_connection);
	entry.contradiction = false;
	entry.checked_identities.clear();
	entry.sequence = ++sequence_;
}

const CompileSessions::Entry *CompileSessions::Latest(uint64_t connection_id) const {
	const Entry *latest = Find(by_connection_, connection_id);
	const Entry *thread = Find(by_thread_, std::this_thread::get_id());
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
