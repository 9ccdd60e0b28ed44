// Background work: a pool of threads with a bound. A task may block (files, child processes,
// dialogs), so the pool starts another thread rather than queue work behind a blocked one, up to
// `max_threads` for work posted from outside the pool; beyond that, such work waits in the queue,
// so a flood of calls from the page costs queue entries rather than threads. Work that a pool task
// posts for itself (helpers it then waits for) always gets a thread: queueing it behind its own
// waiting parent could deadlock. Idle threads end after a while.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/cancel.hpp"

namespace kovra::core {

class TaskPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 32;

  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                    std::size_t max_threads = kDefaultMaxThreads);
  ~TaskPool();  // waits for running tasks to finish
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);

  template <typename F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  std::size_t thread_count() const;

  // Makes threads, within the bound, until at least `count` are idle or about to be: work that is
  // known to come soon (the helpers of a project's first scan) then finds them made, rather than
  // waiting while each is created and scheduled. They end after the idle timeout like any other.
  void start_threads(std::size_t count);

 private:
  void worker(bool started_ahead);
  bool on_own_thread() const;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;    // posted from outside the pool
  std::deque<std::function<void()>> helpers_;  // posted by pool tasks; taken first
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // made by start_threads, yet to look at the queues
  bool stopping_ = false;
  std::chrono::milliseconds idle_timeout_;
  std::size_t max_threads_;
};

// Tasks that must run one at a time and in the order they were posted, on a pool: each runs only
// once the one before it has returned. Nothing waits on the posting thread. The queue stays alive
// while work is pending, so it may be released before its tasks ran.
class OrderedQueue : public std::enable_shared_from_this<OrderedQueue> {
 public:
  explicit OrderedQueue(TaskPool& pool) : pool_(pool) {}
  void post(std::function<void()> task);

 private:
  void drain();
  TaskPool& pool_;
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool running_ = false;
};

// The application's pool, created on first use and lasting until exit.
TaskPool& task_pool();

// Runs blocking work on the pool and waits for it. Nothing comes back when the work threw, which
// each caller reports with its own message.
template <typename F>
auto wait_on_pool(TaskPool& pool, F&& work) -> std::optional<std::invoke_result_t<F>> {
  auto future = pool.submit(std::forward<F>(work));
  try {
    return future.get();
  } catch (...) {
    return std::nullopt;
  }
}

// Work that runs on a pool thread while its caller goes on with work of its own, or on the caller
// when no pool thread has begun it by the time the caller asks for its result: a caller on a busy
// machine never waits for a thread to be scheduled. The work may read what the caller reads
// meanwhile, but nothing the caller changes. Dropping the object waits for work a pool thread has
// begun, so the work's captures need only outlive the object.
template <typename T>
class BesideCaller {
 public:
  explicit BesideCaller(std::function<T()> work, TaskPool& pool = task_pool())
      : state_(std::make_shared<State>(std::move(work))) {
    pool.post([state = state_] {
      if (!state->begun.exchange(true)) state->run();
    });
  }
  ~BesideCaller() { (void)wait(); }
  BesideCaller(const BesideCaller&) = delete;
  BesideCaller& operator=(const BesideCaller&) = delete;

  // The work's result, once; what the work threw is thrown here.
  T get() {
    if (!state_->begun.exchange(true)) state_->run();
    if (!wait()) std::rethrow_exception(state_->thrown);
    return std::move(*state_->result);
  }

 private:
  struct State {
    explicit State(std::function<T()> w) : work(std::move(w)) {}
    void run() {
      try {
        result.emplace(work());
      } catch (...) {
        thrown = std::current_exception();
      }
      done.store(true);
      done.notify_all();
    }
    std::function<T()> work;
    std::atomic<bool> begun{false};
    std::atomic<bool> done{false};
    std::optional<T> result;
    std::exception_ptr thrown;
  };
  // True when the work ended with a result; false at once when nothing had begun it, which now
  // nothing will.
  bool wait() {
    if (!state_->begun.exchange(true)) return false;
    while (!state_->done.load()) state_->done.wait(false);
    return state_->result.has_value();
  }
  std::shared_ptr<State> state_;
};

// Runs two branches and returns the index (0 or 1) of the first to finish, or nullopt when the
// token fires first. The token is looked at before either branch's result. Each branch gets a child
// token that is fired once the race is decided, so the loser can stop early; the call returns
// without waiting for it. Results travel through the branches' own captures.
std::optional<int> race(const CancellationToken& token, std::function<void(const CancellationToken&)> first,
                        std::function<void(const CancellationToken&)> second, TaskPool& pool = task_pool());

// The race of two branches in a fixed order: both run on pool threads, each with its own child token
// of `parent`; when one ends, the caller looks at the first branch before the second, so a first
// branch that has finished by then wins even when the second finished earlier. The loser's token is
// fired and the call waits for the loser to return, so neither branch touches the caller's state
// once this returns. A branch that must never win simply waits for its token. Returns 0 or 1.
int biased_race(const CancellationToken& parent, std::function<void(const CancellationToken&)> first,
                std::function<void(const CancellationToken&)> second, TaskPool& pool = task_pool());

}  // namespace kovra::core
