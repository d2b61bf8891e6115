#pragma once

// Running a piece of a test on a thread that may use only some of this process's processors,
// as a process started with `taskset -c 0,1` may.

#include <sched.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace norvel2::test {

// The processors the calling thread may run on, by number.
inline std::vector<int> allowedProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) throw std::system_error(errno, std::generic_category());
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) processors.push_back(cpu);
    }
    return processors;
}

// Runs `body` on a new thread allowed only the first `count` of the processors this thread may
// use, and waits for it; what `body` throws is thrown here. The caller's own mask is untouched.
template <typename Body>
void onThreadWithProcessors(std::size_t count, Body body) {
    const std::vector<int> allowed = allowedProcessors();
    if (count == 0 || count > allowed.size()) throw std::invalid_argument("more processors than this thread may use");
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &set);
            if (::sched_setaffinity(0, sizeof set, &set) != 0) throw std::system_error(errno, std::generic_category());
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace norvel2::test
