// Plain threads kept for the next job once theirs has returned. A pipe reader (spawn_pipe_reader)
// blocks its thread for as long as the pipe is open; starting and ending a thread per reader cost
// more than the start of a short child itself (the kernel sets up and tears down a stack each time,
// and a thread that ends makes the kernel flush the stale mappings of its stack from every
// processor that ran the program). A parked thread that gets no new job for a while ends.
#pragma once
#include <functional>
#include <memory>

namespace kovra::runtime::process {

// One job given to a pooled thread, joined like a thread.
class PooledJob {
 public:
  PooledJob() = default;
  PooledJob(PooledJob&&) noexcept = default;
  PooledJob& operator=(PooledJob&&) noexcept = default;
  ~PooledJob() = default;  // like detach(): the job runs on to its end

  bool joinable() const { return done_ != nullptr; }
  // Waits until the job has returned and everything it held has been released.
  void join();
  // Lets the job run on without anyone waiting for it.
  void detach() { done_.reset(); }

  struct Done;

 private:
  friend PooledJob run_on_pooled_thread(std::function<void()> job);
  explicit PooledJob(std::shared_ptr<Done> done) : done_(std::move(done)) {}
  std::shared_ptr<Done> done_;
};

// Runs the job at once, on a parked thread when one is idle and on a new thread otherwise: no job
// ever waits for another to finish. Throws std::system_error when no thread can be started.
PooledJob run_on_pooled_thread(std::function<void()> job);

}  // namespace kovra::runtime::process
