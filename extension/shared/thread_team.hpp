// Work shared over threads the calling thread starts, that still finishes when the machine will
// not start them. A std::thread that cannot be created throws std::system_error; thrown while
// other threads of the team are running, it would unwind past their joinable handles, and the
// destructor of a joinable std::thread aborts the process. Here a thread that does not start is
// no failure: the calling thread runs its share itself.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace thread_team {

// Starts a thread running `body`. Tests put a starter in its place that refuses threads as a
// loaded machine does.
struct StartThread {
	std::thread operator()(std::function<void()> body) const {
		return std::thread(std::move(body));
	}
};

// Runs fn(0) .. fn(count - 1), each once: fn(0) on the calling thread, each other on a thread of
// its own where `start` gives one, else on the calling thread after fn(0). Returns once every
// one has ended; the first failure of any is thrown again then.
template <class Fn, class Start = StartThread>
void RunEach(size_t count, Fn fn, Start start = Start()) {
	std::mutex failure_mutex;
	std::exception_ptr failure;
	auto guarded = [&](size_t index) {
		try {
			fn(index);
		} catch (...) {
			std::lock_guard<std::mutex> guard(failure_mutex);
			failure = failure ? failure : std::current_exception();
		}
	};
	std::vector<std::thread> threads;
	size_t started = 1;
	try {
		threads.reserve(count > 1 ? count - 1 : 0);
		for (; started < count; started++) {
			// Room was reserved: the handle moves in without a throw once the thread runs.
			threads.push_back(start([&guarded, started] { guarded(started); }));
		}
	} catch (...) {
		// No thread (std::system_error) or no memory for one: the calling thread does the rest.
	}
	if (count > 0) {
		guarded(0);
	}
	for (size_t index = started; index < count; index++) {
		guarded(index);
	}
	for (std::thread &thread : threads) {
		thread.join();
	}
	if (failure) {
		std::rethrow_exception(failure);
	}
}

} // namespace thread_team
