#include "core/cancel.hpp"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace kovra::core {

struct CancelRegistration::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  // While the cancelling thread runs callbacks, unregistering waits for it so that a callback
  // never runs after its registration has been destroyed.
  std::thread::id running_thread;
  std::uint64_t running_id = 0;
  std::shared_ptr<CancelRegistration> parent;  // for child tokens
};

CancellationToken::CancellationToken() : state_(std::make_shared<CancelRegistration::State>()) {}

void CancellationToken::cancel() const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->cancelled.exchange(true)) return;
  state_->running_thread = std::this_thread::get_id();
  while (!state_->callbacks.empty()) {
    auto [id, callback] = std::move(state_->callbacks.front());
    state_->callbacks.erase(state_->callbacks.begin());
    state_->running_id = id;
    lock.unlock();
    callback();
    lock.lock();
    state_->running_id = 0;
    state_->cv.notify_all();
  }
  state_->running_thread = {};
  state_->cv.notify_all();
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->cancelled.load()) {
    lock.unlock();
    callback();
    return {};
  }
  CancelRegistration registration;
  registration.state_ = state_;
  registration.id_ = state_->next_id++;
  state_->callbacks.emplace_back(registration.id_, std::move(callback));
  return registration;
}

bool CancellationToken::wait_for(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled.load(); });
}

CancellationToken CancellationToken::child() const {
  CancellationToken child_token;
  // The parent's callback holds the child weakly and the child holds the registration, so no
  // cycle keeps either alive; dropping the child unregisters it from the parent.
  std::weak_ptr<CancelRegistration::State> weak = child_token.state_;
  auto registration = std::make_shared<CancelRegistration>(on_cancel([weak] {
    if (auto state = weak.lock()) {
      CancellationToken token;
      token.state_ = std::move(state);
      token.cancel();
    }
  }));
  child_token.state_->parent = std::move(registration);
  return child_token;
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  auto& callbacks = state_->callbacks;
  for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
    if (it->first == id_) {
      callbacks.erase(it);
      break;
    }
  }
  // If the callback is running on another thread right now, wait for it to finish.
  if (state_->running_thread != std::this_thread::get_id())
    state_->cv.wait(lock, [&] { return state_->running_id != id_; });
  lock.unlock();
  state_.reset();
  id_ = 0;
}

void Event::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

void Event::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

void Event::wait() const {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return set_; });
}

WaitResult wait_any(const CancellationToken& token, const Event& event,
                    std::optional<std::chrono::steady_clock::duration> timeout) {
  if (token.is_cancelled()) return WaitResult::Cancelled;
  // Registered before the event's lock is taken: a token that is already fired runs the callback
  // right here, and the callback takes that lock.
  auto registration = token.on_cancel([&event] {
    // Taking the event's lock means the notification cannot slip between the waiter's check and wait.
    std::lock_guard<std::mutex> inner(event.mutex_);
    event.cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(event.mutex_);
  auto ready = [&] { return token.is_cancelled() || event.set_; };
  bool woke;
  if (timeout) {
    woke = event.cv_.wait_for(lock, *timeout, ready);
  } else {
    event.cv_.wait(lock, ready);
    woke = true;
  }
  lock.unlock();
  registration.reset();
  if (token.is_cancelled()) return WaitResult::Cancelled;
  return woke ? WaitResult::Signalled : WaitResult::TimedOut;
}

bool sleep_for(const CancellationToken& token, std::chrono::steady_clock::duration duration) {
  if (token.is_cancelled()) return true;
  return token.wait_for(duration);
}

}  // namespace kovra::core
