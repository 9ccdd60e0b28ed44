/*
 * Admits requests into the Api's table of active requests and ties each entry to a handle.
 * register_api_request first makes the checks that need no shared state, then takes the Api lock
 * and keeps it until the entry is in, so two callers cannot both win the last place. The handle
 * carries its own copies of client and settings, and its destructor takes the lock again to erase
 * the entry. A cancel that outruns its request waits in early_cancels until the request uses it up
 * or prune_early_cancels drops it.
 */
#include "app/chat/admission/admission.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include "app/api/settings.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

using core::ApiError;

ApiError refusal(std::string_view code, std::string_view message) {
  return ApiError::create(std::string(code), std::string(message), core::kOutcomeNotSent);
}

ApiError invalid(std::string_view message) { return refusal("INVALID_INPUT", message); }

constexpr std::array<std::string_view, 13> kForbiddenKeys = {"model",
                                                             "api_key",
                                                             "endpoint",
                                                             "provider",
                                                             "x-api-key",
                                                             "generation",
                                                             "classifier",
                                                             "provider_key",
                                                             "native_tools",
                                                             "search_backend",
                                                             "environment_context",
                                                             "native_code_web_version",
                                                             "native_tool_registry_version"};

}  // namespace

bool has_forbidden_key(const core::Json& body) {
  if (body.is_object()) {
    for (const auto& [name, value] : body.items()) {
      if (std::ranges::find(kForbiddenKeys, std::string_view(name)) != kForbiddenKeys.end()) return true;
      // An allowed name can still have a forbidden one beneath it: {"a":[{"b":{"model":1}}]} is
      // caught by descending through a, the array and b.
      if (has_forbidden_key(value)) return true;
    }
    return false;
  }
  if (body.is_array())
    return std::ranges::any_of(body, [](const core::Json& e) { return has_forbidden_key(e); });
  return false;
}

std::optional<std::size_t> compact_size(const core::Json& body) {
  try {
    return core::canonical(body).size();
  } catch (const std::exception&) {
    // A body that cannot be serialized becomes an empty result, which register_api_request turns
    // into the kJsonInvalid refusal.
    return std::nullopt;
  }
}

void prune_early_cancels(ApiInner& inner, core::Instant now) {
  std::erase_if(inner.early_cancels, [now](const auto& entry) {
    // An entry stamped later than now is kept. The cast drops fractions, so 119.9 seconds counts
    // as 119 and stays, while 120 goes.
    return now >= entry.second &&
           std::chrono::duration_cast<std::chrono::seconds>(now - entry.second).count() >=
               kEarlyCancelSeconds;
  });
}

RequestAdmission::RequestAdmission(std::shared_ptr<Api> api, std::string request_id_in,
                                   api::ApiClient client_in, Settings settings_in,
                                   core::CancellationToken cancel_in, bool fixture_in)
    : request_id(std::move(request_id_in)),
      client(std::move(client_in)),
      settings(std::move(settings_in)),
      cancel(std::move(cancel_in)),
      fixture(fixture_in),
      api_(std::move(api)) {}

// Empties the source's api_, so only one handle ever erases the entry. If both kept it, destroying
// the moved-from one would free the place of a request still running.
RequestAdmission::RequestAdmission(RequestAdmission&& other) noexcept
    : request_id(std::move(other.request_id)),
      client(std::move(other.client)),
      settings(std::move(other.settings)),
      cancel(other.cancel),
      fixture(other.fixture),
      api_(std::exchange(other.api_, nullptr)) {}

RequestAdmission::~RequestAdmission() {
  if (!api_) return;
  // A broken lock removes nothing: the table is no longer trusted by anyone.
  if (auto inner = lock_api(*api_)) (*inner)->requests.erase(request_id);
}

std::expected<RequestAdmission, ApiError> register_api_request(const std::shared_ptr<Api>& api,
                                                               std::string_view request_id,
                                                               std::string_view route,
                                                               const core::Json& body) {
  if (!core::parses_as_uuid(request_id)) return std::unexpected(invalid(kRequestIdNotUuid));
  if (!body.is_object()) return std::unexpected(invalid(kRendererPayloadInvalid));
  const std::optional<std::size_t> size = compact_size(body);
  if (!size) return std::unexpected(invalid(kJsonInvalid));
  // The limit is inclusive: 4,000,000 bytes pass and 4,000,001 are refused.
  if (*size > kMaxRequestBodyBytes || has_forbidden_key(body)) {
    return std::unexpected(invalid(kRendererPayloadInvalid));
  }

  ApiLock inner = KOVRA_TRY(lock_api(*api));
  // Tested before the early cancels, so a refusal while closing leaves a queued cancel in place.
  if (inner->app_closing) return std::unexpected(invalid(kAppClosingNoNewWork));
  // Must come before the lookup below, or an expired cancel would still refuse its request.
  prune_early_cancels(*inner, api->clock->now());
  // Erasing both tests for the cancel and uses it up, so a second try with the same id gets past
  // this point.
  if (inner->early_cancels.erase(std::string(request_id)) > 0) {
    return std::unexpected(refusal("CANCELLED", kCancelledBeforeSend));
  }
  const bool exclusive = route == kRolloverTag || route == kApplyPlanTag;
  // Exclusion works both ways: an exclusive entry blocks every newcomer, and an exclusive newcomer
  // needs an empty table.
  const bool busy = inner->settings_window_active || inner->requests.size() >= kMaxActiveRequests ||
                    inner->requests.contains(std::string(request_id)) ||
                    std::ranges::any_of(inner->requests, [](const auto& e) { return e.second.exclusive; }) ||
                    (exclusive && !inner->requests.empty());
  if (busy) return std::unexpected(invalid(kRequestOrSettingsBusy));

  // The entry and the handle get copies of one token, which is how cancel_api_request reaches the
  // running request.
  core::CancellationToken token;
  ActiveRequest entry{inner->client, inner->settings, std::nullopt, token, exclusive};
  // cancel_api_request contacts the service only when this id is set; for other routes it cancels
  // the token alone.
  if (route == kChatStreamRoute) entry.server_cancel_id = std::string(request_id);
  inner->requests.emplace(std::string(request_id), std::move(entry));
  return RequestAdmission(api, std::string(request_id), inner->client.for_press(), inner->settings, token,
                          api->fixture);
}

}  // namespace kovra::app
