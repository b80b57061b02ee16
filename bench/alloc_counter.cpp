/*
 * Replaces the C library's allocation functions for the whole process with versions that add one
 * to a shared atomic counter and then forward the request. A benchmark reads the counter before
 * and after a piece of work and takes the difference, since the counter is never reset. The
 * replacements are compiled only when counting is on; otherwise the readers remain and report
 * zero. Releasing memory is left alone, as the blocks still come from the C library's own heap.
 */
#include "alloc_counter.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TORVANE_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define TORVANE_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef TORVANE_COUNT_ALLOCATIONS
// Also reached when __has_feature exists but reports no sanitizer, hence a separate #ifndef.
#define TORVANE_COUNT_ALLOCATIONS 1
#endif

namespace torvane_bench {
namespace {
// Constant-initialised, so allocations made before main can already count.
std::atomic<uint64_t> allocations{0};
}  // namespace

bool CountingAllocations() { return TORVANE_COUNT_ALLOCATIONS != 0; }

uint64_t AllocationCount() { return allocations.load(std::memory_order_relaxed); }

#if TORVANE_COUNT_ALLOCATIONS
namespace {
inline void Count() { allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace
#endif

}  // namespace torvane_bench

#if TORVANE_COUNT_ALLOCATIONS
// The executable's definitions take the place of the C library's for every
// shared object of the process; each forwards to the C library's own entry.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

void* malloc(size_t size) {
  torvane_bench::Count();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  torvane_bench::Count();
  return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) {
  // Counts the call, whether or not the block moves.
  torvane_bench::Count();
  return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size) {
  torvane_bench::Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  torvane_bench::Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  // Rejected calls are not counted. With 8-byte pointers, 12 fails the first test; 24 fails the
  // second, as 24 & 23 is 16.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  torvane_bench::Count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) {
  torvane_bench::Count();
  return __libc_valloc(size);
}

void* pvalloc(size_t size) {
  torvane_bench::Count();
  return __libc_pvalloc(size);
}
}
#endif
