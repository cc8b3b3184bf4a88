// Checks of the edge cache on its own, without DuckDB.
#include "graph/edge_cache.hpp"
#include "test_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace vesk::graph;

// Fills one cache under several keys and reads the edge lists back, first from a single thread and
// then after eight threads have added to the same key.
int main() {
	EdgeCache cache;
	const EdgeSetKey follows {"follows", "src", "dst"};
	// Differs from follows only in the order of its last two parts, so a key comparison that
	// ignored order would mix the lists.
	const EdgeSetKey reversed {"follows", "dst", "src"};
	CHECK(cache.Edges(follows).empty());
	cache.Add(follows, "a", "b");
	cache.Add(follows, "b", "c");
	cache.Add(follows, "a", "b");
	cache.Add(reversed, "x", "");
	CHECK((cache.Edges(follows) == std::vector<Edge>{{"a", "b"}, {"b", "c"}, {"a", "b"}}));
	CHECK((cache.Edges(reversed) == std::vector<Edge>{{"x", ""}}));
	CHECK(cache.Edges({"other", "src", "dst"}).empty());

	std::vector<std::thread> threads;
	const EdgeSetKey busy {"busy", "s", "t"};
	for (int t = 0; t < 8; t++) {
		threads.emplace_back([&cache, &busy, t] {
			for (int i = 0; i < 1000; i++) {
				cache.Add(busy, std::to_string(t), std::to_string(i));
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	// 8 threads times 1000 adds; a lost add leaves fewer.
	CHECK(cache.Edges(busy).size() == 8000);
	if (failures == 0) {
		std::printf("OK\n");
	}
	return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
