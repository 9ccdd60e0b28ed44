// A value the checks of the process share and hold one at a time (what they remember of places), that
// no check waits for behind a read that does not answer. A check that finds it held by work whose read
// has gone unanswered for kStalledAfter (place_reads.hpp) leaves it to that work, which keeps it alive
// for as long as it needs it, and puts a fresh value in its place for everyone else: what was
// remembered is read afresh once, and nothing else is lost. A value whose holder left it by an
// exception (perhaps half-changed) is replaced the same way.
#pragma once
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/folders/place_reads.hpp"

namespace kovra::platform::folders {

template <typename T>
class RetiringShare {
  struct Box {
    std::timed_mutex lock;
    T value;
    // Who holds it now (the work the holding thread reads for); under `holder_lock`.
    std::mutex holder_lock;
    std::shared_ptr<CheckReads> holder;
  };

 public:
  RetiringShare() : current_(std::make_shared<Box>()) {}

  class Held {
   public:
    T& operator*() const { return box_->value; }
    T* operator->() const { return &box_->value; }
    Held(Held&& other) noexcept
        : share_(other.share_),
          box_(std::move(other.box_)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (!box_) return;
      if (std::uncaught_exceptions() > exceptions_) share_->retire(box_);
      const std::lock_guard<std::mutex> holder(box_->holder_lock);
      box_->holder.reset();
    }

   private:
    friend class RetiringShare;
    Held(RetiringShare* share, std::shared_ptr<Box> box, std::unique_lock<std::timed_mutex> lock)
        : share_(share),
          box_(std::move(box)),
          lock_(std::move(lock)),
          exceptions_(std::uncaught_exceptions()) {}
    RetiringShare* share_;
    std::shared_ptr<Box> box_;
    std::unique_lock<std::timed_mutex> lock_;
    int exceptions_;
  };

  // The value, held by the calling thread's work until the answer is dropped: the current one once
  // its holder lets it go, or a fresh one when its holder's read has stalled.
  Held hold() {
    std::shared_ptr<CheckReads> by = CheckReads::of_this_thread();
    for (;;) {
      std::shared_ptr<Box> box = current();
      std::unique_lock<std::timed_mutex> lock(box->lock, std::defer_lock);
      if (lock.try_lock_for(kLookEvery)) {
        // Left to a stalled holder while this one waited: the fresh one is taken instead.
        if (box != current()) continue;
        {
          const std::lock_guard<std::mutex> holder(box->holder_lock);
          box->holder = by;
        }
        return Held(this, std::move(box), std::move(lock));
      }
      if (stalled(*box)) retire(box);
    }
  }

 private:
  static constexpr std::chrono::milliseconds kLookEvery{20};

  std::shared_ptr<Box> current() {
    const std::lock_guard<std::mutex> lock(lock_);
    return current_;
  }

  static bool stalled(Box& box) {
    std::shared_ptr<CheckReads> holder;
    {
      const std::lock_guard<std::mutex> lock(box.holder_lock);
      holder = box.holder;
    }
    if (!holder) return false;
    const auto longest = holder->longest();
    return longest && std::chrono::steady_clock::now() - longest->since > kStalledAfter;
  }

  void retire(const std::shared_ptr<Box>& box) {
    const std::lock_guard<std::mutex> lock(lock_);
    if (current_ == box) current_ = std::make_shared<Box>();
  }

  std::mutex lock_;
  std::shared_ptr<Box> current_;
};

}  // namespace kovra::platform::folders
