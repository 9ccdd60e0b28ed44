#include "core/tasks.hpp"

#include <array>
#include <atomic>
#include <thread>

namespace kovra::core {
namespace {
// The pool whose worker runs on this thread, if any.
thread_local const TaskPool* current_pool = nullptr;
}  // namespace

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout, std::size_t max_threads)
    : idle_timeout_(idle_timeout), max_threads_(max_threads == 0 ? 1 : max_threads) {}

bool TaskPool::on_own_thread() const { return current_pool == this; }

TaskPool::~TaskPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void TaskPool::post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool own = on_own_thread();
  (own ? helpers_ : queue_).push_back(std::move(task));
  // Every queued task beyond the idle threads gets a thread of its own, as a task may block for
  // long: work from outside the pool only up to the bound (it then waits for a thread to come
  // free), work from a pool task always, since that task may be waiting for it.
  // A thread made ahead that has yet to start looks at the queues before it waits: it counts as idle.
  if (idle_ + starting_ >= helpers_.size() + queue_.size()) {
    cv_.notify_one();
    return;
  }
  if (!own && threads_ >= max_threads_) {
    if (idle_ > 0) cv_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { worker(false); }).detach();
}

void TaskPool::start_threads(std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (idle_ + starting_ < count && threads_ < max_threads_) {
    ++threads_;
    ++starting_;
    std::thread([this] { worker(true); }).detach();
  }
}

void TaskPool::worker(bool started_ahead) {
  current_pool = this;
  std::unique_lock<std::mutex> lock(mutex_);
  if (started_ahead) --starting_;
  for (;;) {
    std::deque<std::function<void()>>* source = nullptr;
    if (!helpers_.empty()) {
      source = &helpers_;
    } else if (!queue_.empty()) {
      // A thread started for a helper beyond the bound does not take outside work.
      if (threads_ > max_threads_) break;
      source = &queue_;
    }
    if (source == nullptr) {
      if (stopping_) break;
      ++idle_;
      const bool got = cv_.wait_for(lock, idle_timeout_,
                                    [&] { return !helpers_.empty() || !queue_.empty() || stopping_; });
      --idle_;
      if (!got) break;  // idle too long
      continue;
    }
    auto task = std::move(source->front());
    source->pop_front();
    lock.unlock();
    task();
    task = nullptr;  // destroy captures outside the lock
    lock.lock();
  }
  --threads_;
  done_cv_.notify_all();
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

void OrderedQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(task));
    if (running_) return;  // the running drain takes it in turn
    running_ = true;
  }
  pool_.post([self = shared_from_this()] { self->drain(); });
}

void OrderedQueue::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        running_ = false;
        return;
      }
      task = std::move(pending_.front());
      pending_.pop_front();
    }
    task();
  }
}

TaskPool& task_pool() {
  // Deliberately never destroyed: detached tasks may still run while static objects are torn down
  // at exit, and the ordered exit stops the work that matters before that.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

std::optional<int> race(const CancellationToken& token, std::function<void(const CancellationToken&)> first,
                        std::function<void(const CancellationToken&)> second, TaskPool& pool) {
  struct Shared {
    std::mutex mutex;
    Event done;
    int winner = -1;
    CancellationToken branches;
  };
  auto shared = std::make_shared<Shared>();
  shared->branches = token.child();
  auto run = [shared](int index, std::function<void(const CancellationToken&)> branch) {
    branch(shared->branches);
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->winner < 0) {
      shared->winner = index;
      shared->done.set();
    }
  };
  pool.post([run, f = std::move(first)]() mutable { run(0, std::move(f)); });
  pool.post([run, f = std::move(second)]() mutable { run(1, std::move(f)); });
  const WaitResult result = wait_any(token, shared->done, std::nullopt);
  shared->branches.cancel();
  if (result == WaitResult::Cancelled) return std::nullopt;
  std::lock_guard<std::mutex> lock(shared->mutex);
  return shared->winner;
}

int biased_race(const CancellationToken& parent, std::function<void(const CancellationToken&)> first,
                std::function<void(const CancellationToken&)> second, TaskPool& pool) {
  struct Branch {
    CancellationToken token;
    Event done;
  };
  // Shared with the pool threads: a branch that is still running when the pool is torn down keeps
  // its own copy alive.
  auto branches = std::make_shared<std::array<Branch, 2>>();
  (*branches)[0].token = parent.child();
  (*branches)[1].token = parent.child();
  auto woken = std::make_shared<Event>();
  auto run = [branches, woken](int index, std::function<void(const CancellationToken&)> branch) {
    Branch& own = (*branches)[static_cast<std::size_t>(index)];
    branch(own.token);
    own.done.set();
    woken->set();
  };
  pool.post([run, f = std::move(first)]() mutable { run(0, std::move(f)); });
  pool.post([run, f = std::move(second)]() mutable { run(1, std::move(f)); });
  woken->wait();
  const int winner = (*branches)[0].done.is_set() ? 0 : 1;
  Branch& loser = (*branches)[static_cast<std::size_t>(1 - winner)];
  loser.token.cancel();
  loser.done.wait();
  return winner;
}

}  // namespace kovra::core
