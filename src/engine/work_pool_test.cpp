// Tests of the worker pool's parallel loop: every index once, and on this thread again what a
// worker could not finish.
#include "engine/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <vector>

namespace {

// Holds a worker count for one scope; the destructor puts back 0, the default, even when a failed
// ASSERT leaves the test early.
struct WorkerCount {
  explicit WorkerCount(int workers) { set_worker_count(workers); }
  ~WorkerCount() { set_worker_count(0); }
};

TEST(PoolForEach, RunsEveryIndexOnceOnAnyNumberOfWorkers) {
  for (int workers : {1, 4}) {
    WorkerCount count(workers);
    // 0 and 1 take the plain loop; with four workers, 2 queues one helper, and 5000 gives 5000 /
    // (5 * 8) = 125, capped to batches of 64.
    for (size_t n : {0, 1, 2, 5000}) {
      std::vector<std::atomic<int>> runs(n);
      std::atomic<bool> bad_worker{false};
      pool_for_each(n, [&](size_t index, int worker) {
        // The bound is inclusive because the calling thread passes the worker count itself as its
        // number.
        if (worker < 0 || worker > pool_worker_count()) bad_worker = true;
        runs[index]++;
      });
      for (size_t i = 0; i < n; i++) ASSERT_EQ(runs[i].load(), 1) << workers << " workers, index " << i << " of " << n;
      EXPECT_FALSE(bad_worker);
    }
  }
}

TEST(PoolForEach, OneWorkerRunsHereInOrder) {
  WorkerCount one(1);
  std::vector<size_t> order;
  pool_for_each(4, [&](size_t index, int worker) {
    EXPECT_FALSE(on_pool_worker());
    EXPECT_EQ(worker, 1);
    order.push_back(index);
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(PoolForEach, WhatRanOutOfMemoryOnAWorkerRunsAgainHere) {
  WorkerCount four(4);
  const size_t n = 2000;
  std::vector<std::atomic<int>> done_here(n), done_on_worker(n);
  pool_for_each(n, [&](size_t index, int) {
    if (on_pool_worker()) {
      // Thrown before counting, so the cut-short attempt leaves no trace and only the second pass
      // counts.
      if (index % 3 == 0) throw std::bad_alloc();
      done_on_worker[index]++;
    } else {
      done_here[index]++;
    }
  });
  for (size_t i = 0; i < n; i++) {
    // Which thread takes an index varies, so only the sum is fixed.
    ASSERT_EQ(done_here[i] + done_on_worker[i], 1) << "index " << i;
  }
}

}  // namespace
