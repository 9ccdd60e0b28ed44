/*
 * Cancels a request by id, whether it is already running or still to come. Under the Api lock,
 * cancel_api_request either cancels the token of the entry it finds or queues an early cancel for
 * register_api_request to use up. Keys are loaded and the service is called only after the lock is
 * released, so a slow reply does not hold up other requests.
 */
#include "app/chat/admission/cancel.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/exchange.hpp"
#include "app/api/credentials.hpp"
#include "app/chat/admission/admission.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"

namespace kovra::app {

void post_server_cancel(const api::ApiClient& client, const api::RequestKeys& keys,
                        std::string_view request_id) {
  core::Json body = core::Json::object();
  body["request_id"] = std::string(request_id);
  // A token nothing else holds: only the deadline below ends this call early.
  core::CancellationToken own;
  // One deadline covers both sending and reading the reply; they do not get the full time each.
  const core::Instant deadline = core::system_clock().now() + kServerCancelDeadline;
  auto response =
      api::detail::post_request_until(client, kServerCancelRoute, body, keys, own, false, deadline);
  if (!response) return;
  (void)api::detail::read_json_reply_until(std::move(*response), keys, own, deadline);
}

std::expected<void, core::ApiError> cancel_api_request(Api& api, std::string_view request_id) {
  if (!core::parses_as_uuid(request_id)) {
    return std::unexpected(
        core::ApiError::create("INVALID_INPUT", std::string(kRequestIdInvalid), core::kOutcomeNotSent));
  }
  std::optional<ActiveRequest> server_cancel;
  {
    ApiLock inner = KOVRA_TRY(lock_api(api));
    auto found = inner->requests.find(std::string(request_id));
    if (found != inner->requests.end()) {
      // The entry stays: the request removes it when it lets go of its admission.
      found->second.cancel.cancel();
      // Copied because the request may erase its entry as soon as the lock is released.
      if (found->second.server_cancel_id) server_cancel = found->second;
    } else {
      const core::Instant now = api.clock->now();
      prune_early_cancels(*inner, now);
      if (inner->early_cancels.size() >= kMaxEarlyCancels) {
        return std::unexpected(
            core::ApiError::create("INVALID_INPUT", std::string(kCancelQueueFull), core::kOutcomeNotSent));
      }
      inner->early_cancels.insert_or_assign(std::string(request_id), now);
    }
  }
  if (!server_cancel) return {};
  auto keys = load_request_keys(server_cancel->settings, false, api.fixture);
  // Without keys the service is not told, but the call still succeeds because the token is already
  // cancelled.
  if (!keys) return {};
  post_server_cancel(server_cancel->client, *keys, *server_cancel->server_cancel_id);
  return {};
}

CancelWatcher spawn_cancel_watcher(const core::CancellationToken& token) {
  // Starts from the token's present state; the callback shares ownership, so the flag outlives
  // whichever side goes first.
  auto flag = std::make_shared<std::atomic<bool>>(token.is_cancelled());
  core::CancelRegistration registration = token.on_cancel([flag] { flag->store(true); });
  return CancelWatcher{std::move(flag), std::move(registration)};
}

}  // namespace kovra::app
