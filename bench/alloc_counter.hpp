// Counting the heap allocations of this process: every call into malloc,
// calloc, realloc and the aligned allocators (operator new and OpenCV's
// fastMalloc end in them), from any thread.
#ifndef TORVANE_BENCH_ALLOC_COUNTER_HPP
#define TORVANE_BENCH_ALLOC_COUNTER_HPP

#include <cstdint>

namespace torvane_bench {

// False when the counter is compiled out (under a sanitizer, which brings
// its own allocator); the count then stays 0.
bool CountingAllocations();

uint64_t AllocationCount();

}  // namespace torvane_bench

#endif  // TORVANE_BENCH_ALLOC_COUNTER_HPP
