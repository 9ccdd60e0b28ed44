/*
 * Reads the closing flag, the key-prompt flag and the request table through `lock_api` and turns
 * them into success or a refusal text. A lock that cannot be had is returned as a failure before
 * any state is read, so a broken state never passes for an idle one. Only the hand-off removal
 * changes anything.
 */
#include "app/api/api_gates.hpp"

#include <algorithm>

namespace kovra::app {

std::expected<void, std::string> ensure_no_apply_running(Api& api) {
  {
    auto inner = lock_api(api);
    if (!inner) return std::unexpected(inner.error().message);
    // Tested before the table, so closing during an apply answers `kClosingApp`, not
    // `kApplyRunning`.
    if ((*inner)->app_closing) return std::unexpected(std::string(kClosingApp));
  }
  auto inner = lock_api(api);
  if (!inner) return std::unexpected(inner.error().message);
  const auto& requests = (*inner)->requests;
  if (std::ranges::any_of(requests, [](const auto& entry) { return entry.second.exclusive; })) {
    return std::unexpected(std::string(kApplyRunning));
  }
  return {};
}

std::expected<void, std::string> ensure_no_active_request(Api& api) {
  auto inner = lock_api(api);
  if (!inner) return std::unexpected(inner.error().message);
  // Three causes share one text; the caller cannot tell them apart.
  if ((*inner)->app_closing || !(*inner)->requests.empty() || (*inner)->settings_window_active) {
    return std::unexpected(std::string(kRequestActive));
  }
  return {};
}

std::expected<void, std::string> ensure_no_active_request(const std::shared_ptr<Api>& api) {
  if (!api) return std::unexpected(std::string(kApiNotReady));
  return ensure_no_active_request(*api);
}

std::expected<void, core::ApiError> take_api_cache_entry(Api& api, std::string_view project_id) {
  auto inner = lock_api(api);
  if (!inner) return std::unexpected(inner.error());
  (*inner)->rollover_handoffs.erase(std::string(project_id));
  return {};
}

}  // namespace kovra::app
