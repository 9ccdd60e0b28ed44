// GTK and WebKit may only be touched from the thread that runs the main loop. Other threads hand
// work to it through these two functions.
#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/cancel.hpp"

namespace kovra::platform::shell {

// True on the thread that currently runs the main loop.
bool on_main_thread();

// Queues fn to run on the main loop's thread, always later, never inside this call. Safe from any
// thread. An exception escaping fn is a programming error; it is reported and dropped there,
// since it must not unwind through the C main loop.
void run_on_main(std::function<void()> fn);

// Runs fn on the main thread and waits for its result, or returns nullopt as soon as the token
// fires (fn may still run later; its result is then dropped). Called on the main thread itself, fn
// runs at once. A void fn yields std::monostate.
template <typename F>
auto run_on_main_and_wait(F&& fn, const core::CancellationToken& token) -> std::optional<
    std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate, std::invoke_result_t<F>>> {
  using Raw = std::invoke_result_t<F>;
  using R = std::conditional_t<std::is_void_v<Raw>, std::monostate, Raw>;
  auto call = [](auto& f) -> R {
    if constexpr (std::is_void_v<Raw>) {
      f();
      return std::monostate{};
    } else {
      return f();
    }
  };
  if (on_main_thread()) {
    if (token.is_cancelled()) return std::nullopt;
    return call(fn);
  }
  struct State {
    core::Event done;
    std::mutex mutex;
    std::optional<R> result;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>();
  run_on_main([state, call, f = std::forward<F>(fn)]() mutable {
    try {
      R value = call(f);
      std::lock_guard lock(state->mutex);
      state->result.emplace(std::move(value));
    } catch (...) {
      std::lock_guard lock(state->mutex);
      state->error = std::current_exception();
    }
    state->done.set();
  });
  if (core::wait_event(token, state->done) != core::WaitResult::Signalled) return std::nullopt;
  std::lock_guard lock(state->mutex);
  if (state->error) std::rethrow_exception(state->error);
  return std::move(state->result);
}

}  // namespace kovra::platform::shell
