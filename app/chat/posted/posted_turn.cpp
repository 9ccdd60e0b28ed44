/*
 * Sends a turn's progress messages over its channel and measures elapsed time on the turn's clock.
 */
#include "app/chat/posted/posted_turn.hpp"

#include <chrono>

namespace kovra::app {

void PostedTurn::progress(std::string_view stage, std::optional<std::uint64_t> duration_ms,
                          std::optional<std::uint64_t> files) const {
  progress_event(channel, stage, duration_ms, files);
}

std::uint64_t PostedTurn::ms_since(core::Instant then) const {
  const core::Instant now = states.clock.now();
  // A later `then` gives 0; cast to unsigned, a negative count would turn huge.
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

}  // namespace kovra::app
