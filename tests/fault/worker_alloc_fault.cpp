// A test build of the tool whose worker threads can be refused memory: the global operator new is
// replaced so that the n-th allocation made on a worker of the pool fails, as the heap fails when
// it has nothing left (the new handler runs, then bad_alloc). The main thread is never refused, so
// a run on one processor is the reference that a run on many must equal.
//
// VORLIX_FAIL_WORKER_ALLOC=n fails the n-th allocation on a worker (counted from 1, over all
// workers); n+ fails that one and every one after it. Unset, the program is the tool as released.
#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/work_pool.h"

namespace {

std::atomic<long> worker_allocations{0};
long fail_from = -1;   // the first allocation to fail, or -1: none
bool fail_on = false;  // every one from fail_from, not that one alone

// Read once before main, while the process has one thread: workers only read the two values.
bool configure() {
  if (const char* setting = getenv("VORLIX_FAIL_WORKER_ALLOC")) {
    char* end = nullptr;
    long n = strtol(setting, &end, 10);
    if (n > 0) {
      fail_from = n;
      fail_on = *end == '+';
    }
  }
  return true;
}
const bool configured = configure();

bool refused() {
  if (fail_from < 0 || !on_pool_worker()) return false;
  long n = worker_allocations.fetch_add(1) + 1;
  return fail_on ? n >= fail_from : n == fail_from;
}

void* allocate(size_t size, bool may_throw) {
  if (size == 0) size = 1;
  if (refused()) {
    // As the heap does: the new handler is called (the tool's throws bad_alloc on a worker).
    if (std::new_handler handler = std::get_new_handler()) handler();
    if (may_throw) throw std::bad_alloc();
    return nullptr;
  }
  for (;;) {
    if (void* block = malloc(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (may_throw) throw std::bad_alloc();
      return nullptr;
    }
    handler();
  }
}

}  // namespace

void* operator new(size_t size) { return allocate(size, true); }
void* operator new[](size_t size) { return allocate(size, true); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, false);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }
