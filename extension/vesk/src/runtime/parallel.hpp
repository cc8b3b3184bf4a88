// Work a call spreads over threads: as many as DuckDB's `threads` setting allows when the call runs.
#pragma once

#include "common.hpp"

#include "../../../shared/thread_team.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace vesk {

// DuckDB's `threads` setting as the calling connection sees it (at least 1). Without a context, or
// when the setting reads as no number, the machine's cores, DuckDB's own default.
size_t ReadThreadLimit(duckdb_client_context context);

// fn(0) .. fn(count - 1) on at most `threads` threads, the calling one among them, each taking at
// least `grain` items (small work is not worth a thread). Items are handed out one at a time, so
// uneven items even out. The first failure is thrown again once every thread has ended; the items
// not yet started when it happened are skipped.
template <class Fn>
void ParallelFor(size_t threads, size_t count, size_t grain, Fn fn) {
	grain = std::max<size_t>(1, grain);
	threads = std::max<size_t>(1, std::min(threads, (count + grain - 1) / grain));
	std::atomic<size_t> next {0};
	// A thread the machine will not start leaves its items to the others (they take them one at a
	// time), so the work is done however many threads run it.
	thread_team::RunEach(threads, [&](size_t) {
		try {
			for (size_t i; (i = next.fetch_add(1)) < count;) {
				fn(i);
			}
		} catch (...) {
			next = count;
			throw;
		}
	});
}

} // namespace vesk
