#include "app/chat/records/turn_memory.hpp"

#include <expected>
#include <string>

#include "core/cancel.hpp"
#include "runtime/memory/turn_records.hpp"

namespace kovra::app {
namespace {

using core::text_member;

core::Json memory_outcome(std::string_view saved_status, std::uint64_t input_turn,
                          const std::expected<void, std::string>& written) {
  core::Json outcome = {{"input_turn", input_turn}};
  if (written) {
    outcome["status"] = saved_status;
  } else {
    outcome["status"] = kMemoryFailed;
    outcome["message"] = written.error();
  }
  return outcome;
}

// Only the hand-off of this project goes; a broken Api lock skips it, and nobody is told.
void drop_rollover_handoff(Api& api, const std::string& project_id) {
  auto inner = lock_api(api);
  if (inner) (*inner)->rollover_handoffs.erase(project_id);
}

}  // namespace

void store_turn_memory(Api& api, const core::Json& request_body, core::Json& result,
                       std::optional<std::uint64_t> input_turn, std::string_view request_id) {
  if (!api.local_store_root || !input_turn || !result.is_object()) return;
  const std::string project_id = text_member(request_body, "project_id");
  const std::string raw_intent = text_member(request_body, "raw_intent");
  // The turn has ended: its own token may already be spent, and the record is still owed. The store's
  // in-process wait is bounded, so a fresh token cannot hang the turn.
  const core::CancellationToken unwatched;
  if (runtime::memory::check_memory_policy(result)) {
    const core::Json confirmed_intent = request_body.is_object()
                                            ? request_body.value("confirmed_intent", core::Json(nullptr))
                                            : core::Json(nullptr);
    const auto written =
        runtime::memory::record_memory_turn(*api.local_store_root, project_id, *input_turn, raw_intent,
                                            confirmed_intent, result, request_id, unwatched);
    result["desktop_memory"] = memory_outcome(kMemorySaved, *input_turn, written);
    drop_rollover_handoff(api, project_id);
    return;
  }
  const auto written = runtime::memory::record_failed_turn(*api.local_store_root, project_id, *input_turn,
                                                           raw_intent, result, request_id, unwatched);
  result["desktop_memory"] = memory_outcome(kMemoryResultOnly, *input_turn, written);
}

}  // namespace kovra::app
