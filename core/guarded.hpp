// A value behind a lock that remembers being broken: if an exception unwinds through a held lock,
// the value may be half-changed, so every later lock() answers "broken" instead of handing it out.
// Callers turn that into their own "not ready" message.
#pragma once
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace kovra::core {

struct BrokenLock {};

template <typename T>
class Guarded {
 public:
  class Locked {
   public:
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    Locked(Locked&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }

   private:
    friend class Guarded;
    explicit Locked(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  std::expected<Locked, BrokenLock> lock() {
    Locked locked(this);
    if (broken_) return std::unexpected(BrokenLock{});
    return locked;
  }

  bool is_broken() {
    std::lock_guard<std::mutex> g(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_;
};

}  // namespace kovra::core
