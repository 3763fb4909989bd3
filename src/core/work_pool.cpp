// The worker pool of the drivers.
#include "core/work_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/platform.h"

// The pool lives until the process ends and is never destroyed, so that a run that ends while
// workers are busy does not tear down what they use.
struct WorkPool {
  std::mutex lock;
  std::condition_variable work_ready;  // a task was queued
  std::condition_variable task_done;   // a task has run
  std::deque<PoolTask*> queue;
  int workers = 0;
  unsigned long long tasks_run = 0;
};

static WorkPool* pool = nullptr;
static int requested_workers = 0;

void set_worker_count(int workers) { requested_workers = workers; }

static void worker_loop(int worker) {
  for (;;) {
    PoolTask* task;
    {
      std::unique_lock<std::mutex> hold(pool->lock);
      pool->work_ready.wait(hold, [] { return !pool->queue.empty(); });
      task = pool->queue.front();
      pool->queue.pop_front();
    }
    task->run(worker);
    {
      std::lock_guard<std::mutex> hold(pool->lock);
      task->done = true;
      pool->tasks_run++;
    }
    pool->task_done.notify_all();
  }
}

static void start_pool() {
  if (pool != nullptr) return;
  pool = new WorkPool;
  pool->workers = requested_workers > 0 ? requested_workers : available_processors();
  if (pool->workers < 1) pool->workers = 1;
  if (pool->workers == 1) return;
  for (int i = 0; i < pool->workers; i++) std::thread(worker_loop, i).detach();
}

// What tasks in flight may hold beyond the one needed next, with more than one processor.
static const unsigned long long kInFlightBudget = 256ull << 20;

unsigned long long pool_in_flight_budget() { return pool_worker_count() == 1 ? 0 : kInFlightBudget; }

int pool_worker_count() {
  start_pool();
  return pool->workers;
}

void pool_submit(PoolTask* task) {
  start_pool();
  task->done = false;
  if (pool->workers == 1) {
    // With one processor a handoff to the worker only costs: run the task here.
    task->run(0);
    std::lock_guard<std::mutex> hold(pool->lock);
    task->done = true;
    pool->tasks_run++;
    return;
  }
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->queue.push_back(task);
  }
  pool->work_ready.notify_one();
}

void pool_wait(PoolTask* task) {
  std::unique_lock<std::mutex> hold(pool->lock);
  pool->task_done.wait(hold, [task] { return task->done; });
}

void pool_wait_any(unsigned long long* seen) {
  start_pool();
  std::unique_lock<std::mutex> hold(pool->lock);
  pool->task_done.wait(hold, [seen] { return pool->tasks_run != *seen; });
  *seen = pool->tasks_run;
}

bool pool_done(PoolTask* task) {
  std::lock_guard<std::mutex> hold(pool->lock);
  return task->done;
}
