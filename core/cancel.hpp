// Cancellation: a token fired once by anyone who holds it, tested without waiting, and waited on
// together with an event or a time-out (the token is always looked at first).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kovra::core {

class CancellationToken;

// Keeps a cancel callback registered; unregisters it on destruction. Once the destructor returns,
// the callback is not running and will never run.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void reset();

 private:
  friend class CancellationToken;
  struct State;
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

// Copies share one state: cancelling any copy cancels them all.
class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;

  // Runs callback once when the token fires (at once, on this thread, if it already has). Callbacks
  // run on the cancelling thread and must be short (wake a poll, notify a condition).
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // Waits until the token fires or the time passes. Returns true when cancelled.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

  // A token that fires when this one does, and can also be fired on its own.
  CancellationToken child() const;

 private:
  friend class CancelRegistration;
  std::shared_ptr<CancelRegistration::State> state_;
};

enum class WaitResult { Cancelled, Signalled, TimedOut };
class Event;
WaitResult wait_any(const CancellationToken& token, const Event& event,
                    std::optional<std::chrono::steady_clock::duration> timeout);

// A manual-reset event.
class Event {
 public:
  void set();
  void reset();
  bool is_set() const;
  void wait() const;

 private:
  friend WaitResult wait_any(const CancellationToken&, const Event&,
                             std::optional<std::chrono::steady_clock::duration>);
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Waits for the event, the token or the time-out. The token is looked at first, so a token that has
// fired wins even when the event is set as well.
inline WaitResult wait_event(const CancellationToken& token, const Event& event) {
  return wait_any(token, event, std::nullopt);
}

// Sleeps for the duration unless the token fires first. Returns true when cancelled.
bool sleep_for(const CancellationToken& token, std::chrono::steady_clock::duration duration);

}  // namespace kovra::core
