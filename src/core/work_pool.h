// A pool of worker threads for the drivers: tasks run in the order they were submitted, each on
// one worker, and the submitter waits for them one by one in its own order. Tasks do only
// computation on what they are given; console output and file writing stay with the submitter.
#pragma once

#include <functional>

struct PoolTask {
  std::function<void(int worker)> run;  // called on a worker, with that worker's number
  bool done = false;                     // set by the pool when run has returned
};

// Sets the number of workers of the runs that follow (a test compares one against many): 0, the
// default, for one per processor this process may run on.
void set_worker_count(int workers);

// Bytes a driver may hold in tasks in flight beyond the one it needs next: 256 MiB, and nothing
// with a single processor (which then holds one member at a time).
unsigned long long pool_in_flight_budget();
int pool_worker_count();


// Queues the task; the pool starts its workers on first use. The task must stay alive until
// pool_wait has returned for it. With a single processor the task runs here, at once.
void pool_submit(PoolTask* task);

// Blocks until the task has run.
void pool_wait(PoolTask* task);

// Blocks until some task has run since *seen was last set, and sets *seen to the pool's count of
// tasks run. Start with *seen at 0.
void pool_wait_any(unsigned long long* seen);

// True when the task has run (does not block).
bool pool_done(PoolTask* task);
