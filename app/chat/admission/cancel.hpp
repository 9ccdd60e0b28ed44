// Cancelling server requests by id: `cancel_api_request` fires the token of an admitted request (and,
// for the chat stream, asks the service to stop it), or remembers the id for 120 seconds so that a
// request arriving after its own cancel is refused at admission. The server cancel call runs on a
// token of its own within 5 seconds, so it is not cut off by the cancellation it reports.
#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include "api/client.hpp"
#include "api/keys.hpp"
#include "app/api/api.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"

namespace kovra::app {

inline constexpr std::size_t kMaxEarlyCancels = 256;
inline constexpr std::chrono::seconds kServerCancelDeadline{5};
inline constexpr std::string_view kServerCancelRoute = "/v1/requests/cancel";
inline constexpr std::string_view kRequestIdInvalid = "Request ID ไม่ถูกต้อง";
inline constexpr std::string_view kCancelQueueFull = "Cancel queue เต็ม";

// Posts {"request_id"} to "/v1/requests/cancel" and waits at most 5 seconds; the answer, an error and
// the time-out are all dropped.
void post_server_cancel(const api::ApiClient& client, const api::RequestKeys& keys,
                        std::string_view request_id);

// The command body. Fails only for an id that is not a UUID, a broken Api lock, or a full queue of
// early cancels; a server cancel that fails is not reported.
std::expected<void, core::ApiError> cancel_api_request(Api& api, std::string_view request_id);

// A request's cancellation turned into a flag for blocking work that cannot wait on the token. The
// flag is true at once when the token has already fired; the owner may set it itself when its work
// is over. Dropping the watcher unregisters it.
struct CancelWatcher {
  std::shared_ptr<std::atomic<bool>> cancelled;
  core::CancelRegistration registration;
};
CancelWatcher spawn_cancel_watcher(const core::CancellationToken& token);

}  // namespace kovra::app
