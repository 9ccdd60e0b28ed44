/*
 * Hands out a single slot that one operation at a time can hold, and builds and sends progress
 * messages. begin_activity writes the operation's name into the slot and returns a guard around a
 * shared Hold. When the last copy of that guard goes, the Hold's destructor takes the lock again
 * and empties the slot.
 */
#include "app/activity.hpp"

namespace kovra::app {

ActivityGuard::Hold::~Hold() {
  // A broken lock leaves the slot as it is: its content can no longer be trusted either way.
  if (!activity) return;
  if (auto slot = activity->slot.lock()) (*slot)->reset();
}

std::expected<ActivityGuard, std::string> begin_activity(const std::shared_ptr<Activity>& activity,
                                                         std::string_view name) {
  auto slot = activity->slot.lock();
  if (!slot) return std::unexpected(std::string(kRuntimeNotReady));
  // The check and the claim below share one holding of the lock. The same name is refused too, so
  // an operation cannot claim the slot twice.
  if (const auto& current = **slot) {
    return std::unexpected("กำลัง " + *current + " กรุณาหยุดหรือรอให้เสร็จก่อน " + std::string(name));
  }
  **slot = std::string(name);
  auto hold = std::make_shared<ActivityGuard::Hold>();
  hold->activity = activity;
  return ActivityGuard(std::move(hold));
}

core::OrderedJson progress_message(std::string_view stage, std::optional<std::uint64_t> duration_ms,
                                   std::optional<std::uint64_t> files) {
  core::OrderedJson message = core::OrderedJson::object();
  message["event"] = "progress";
  message["stage"] = std::string(stage);
  message["durationMs"] = duration_ms ? core::OrderedJson(*duration_ms) : core::OrderedJson(nullptr);
  message["files"] = files ? core::OrderedJson(*files) : core::OrderedJson(nullptr);
  return message;
}

void progress_event(const platform::shell::Channel& channel, std::string_view stage,
                    std::optional<std::uint64_t> duration_ms, std::optional<std::uint64_t> files) {
  (void)channel.send(progress_message(stage, duration_ms, files));
}

}  // namespace kovra::app
