// A pool of worker threads under the drivers' ordered pipeline: tasks start in the order they were
// queued (at the end, or before the others), each on one worker. A task only computes and writes the files it was
// given; it never prints, asks or ends the run.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

struct PoolTask {
  std::function<void(int worker)> run;  // called on a worker, with that worker's number
  std::atomic<bool> done{false};        // set by the pool when run has returned
  bool out_of_memory = false;           // run ran out of memory and was cut short
  bool awaited = false;                 // pool_wait waits for it (guarded by the pool's lock)
};

// Sets the number of workers of the runs that follow (a test compares one against many): 0, the
// default, for one per processor this process may run on. Once threads have started, only 1 (the
// one-processor way, no thread) and back to more make a difference.
void set_worker_count(int workers);

// The number of workers: what set_worker_count asked for, else the processors this process may
// run on; fewer when threads cannot be started, and 1 means no thread at all (tasks run in place).
int pool_worker_count();

// Queues the task; the pool starts its workers on first use. The task must stay alive until it is
// done. With a single worker the task runs here, at once.
void pool_submit(PoolTask* task);

// Queues the task before every queued one (work that the run needs sooner), as pool_submit does.
void pool_submit_first(PoolTask* task);

// Takes a queued task back when no worker has begun it: true, and the caller runs it itself.
bool pool_take_back(PoolTask* task);

// Blocks until the task has run.
void pool_wait(PoolTask* task);

// Blocks until one of the count tasks (at least one) has run.
void pool_wait_any(PoolTask* const* tasks, size_t count);

// The tasks submitted that have neither run nor been taken back: none once a run is over, which a
// harness that runs the tool many times in one process checks, and waits for.
size_t pool_tasks_in_flight();
void pool_wait_idle();

// True when the task has run (does not block).
bool pool_done(PoolTask* task);

// True on a worker thread of the pool.
bool on_pool_worker();

// Runs body(index, worker) once for every index below count, on the pool's workers and on this
// thread at once (worker pool_worker_count()), and returns when every one has run; with one worker,
// here and in order. A body only computes into what its index names and never prints. One that runs
// out of memory on a worker (bad_alloc) is run again here afterwards, in index order, so it must
// give the same result when run twice; here, memory that cannot be had ends the run.
void pool_for_each(size_t count, const std::function<void(size_t index, int worker)>& body);
