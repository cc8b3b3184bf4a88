// Work shared over threads when the machine refuses some or all of them: every item still runs
// once, the first failure comes back to the caller, and nothing aborts.
#include "../../shared/thread_team.hpp"
#include "test_check.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Starts threads until `allowed` were started, then refuses as a machine out of threads does.
struct Refusing {
	std::atomic<int> *allowed;
	std::thread operator()(std::function<void()> body) const {
		if (allowed->fetch_sub(1) <= 0) {
			throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
		}
		return std::thread(std::move(body));
	}
};

// Runs `count` items with `allowed` threads startable; each item counts its runs.
std::vector<int> RunsPerItem(size_t count, int allowed) {
	std::vector<std::atomic<int>> runs(count);
	std::atomic<int> left {allowed};
	thread_team::RunEach(count, [&](size_t i) { runs[i]++; }, Refusing {&left});
	std::vector<int> out;
	for (auto &r : runs) {
		out.push_back(r.load());
	}
	return out;
}

} // namespace

int main() {
	struct Case {
		size_t count;
		int allowed;
	};
	// None, some and all of the wanted threads start; no items; one item (no thread wanted).
	for (Case c : {Case {8, 0}, Case {8, 3}, Case {8, 100}, Case {0, 0}, Case {1, 0}}) {
		std::vector<int> runs = RunsPerItem(c.count, c.allowed);
		CHECK(runs.size() == c.count);
		for (int r : runs) {
			CHECK(r == 1);
		}
	}

	// A failure of an item that runs on the calling thread because its thread was refused, and one
	// on a started thread: both reach the caller after every item ended.
	for (size_t failing : {size_t {1}, size_t {6}}) {
		std::atomic<int> left {2};
		std::atomic<int> ended {0};
		bool caught = false;
		try {
			thread_team::RunEach(
			    8,
			    [&](size_t i) {
				    ended++;
				    if (i == failing) {
					    throw std::runtime_error("item failed");
				    }
			    },
			    Refusing {&left});
		} catch (const std::runtime_error &e) {
			caught = std::string(e.what()) == "item failed";
		}
		CHECK(caught);
		CHECK(ended.load() == 8);
	}

	// The real starter.
	std::atomic<int> sum {0};
	thread_team::RunEach(4, [&](size_t i) { sum += static_cast<int>(i); });
	CHECK(sum.load() == 6);
	return failures;
}
