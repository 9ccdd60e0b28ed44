#include "app/api/save_admission.hpp"

#include <utility>

#include "app/api/api_gates.hpp"
#include "runtime/scan/draft_save.hpp"

namespace kovra::app {

SaveAdmission::SaveAdmission(SaveAdmission&& other) noexcept
    : api_(std::exchange(other.api_, nullptr)),
      request_id_(std::move(other.request_id_)),
      cancel_(other.cancel_) {}

SaveAdmission::~SaveAdmission() {
  if (!api_) return;
  // A broken lock removes nothing: the table is no longer trusted by anyone.
  if (auto inner = lock_api(*api_)) (*inner)->requests.erase(request_id_);
}

std::expected<SaveAdmission, std::string> admit_save(const std::shared_ptr<Api>& api,
                                                     const std::optional<std::string>& request_id) {
  if (!api) return std::unexpected(std::string(kApiNotReady));
  auto inner = lock_api(*api);
  if (!inner) return std::unexpected(inner.error().message);
  ApiInner& held = **inner;
  if (held.app_closing || !held.requests.empty() || held.settings_window_active) {
    return std::unexpected(std::string(kRequestActive));
  }
  if (!request_id) return SaveAdmission();
  // The page makes a fresh id for every save, so a cancel queued under it, of any age, was meant for
  // this one.
  if (held.early_cancels.erase(*request_id) > 0) {
    return std::unexpected(std::string(runtime::kMsgSaveCancelledBefore));
  }
  core::CancellationToken token;
  held.requests.emplace(*request_id, ActiveRequest{held.client, held.settings, std::nullopt, token, false});
  return SaveAdmission(api, *request_id, std::move(token));
}

}  // namespace kovra::app
