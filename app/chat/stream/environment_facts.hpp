// The coding-environment phase of a streamed chat turn, run on the prepared request just before
// the stream opens. The desktop asks the service (stage "PREPARE") whether the answer needs facts
// about the project's coding environment; on a skip answer nothing changes. Otherwise the service's
// signed ticket names probes and project files; the desktop checks the ticket against the request,
// the turn's project, session and 300-second permission and the project snapshot, collects the
// observations on the task pool, returns them (stage "COMPLETE"), checks the signed summary of the
// facts and writes it into the request as "environment_context" with "native_code_web_version" 3.
// Every failure happens before the chat request is sent, so each carries the outcome "not_sent".
// Nothing is retried.
//
// How the chat route calls it (phase 7, after the generation fields):
//   const EnvironmentTurn environment{.client = admission.client, .keys = keys, .cancel = admission.cancel,
//                                     .origin = admission.settings.origin,
//                                     .context = context ? &*context : nullptr,
//                                     .projects = projects,
//                                     .progress = [&](std::string_view stage) { progress_event(channel,
//                                     stage); }};
//   KOVRA_TRY_VOID(prepare_environment_facts(environment, prepared));
// It blocks the calling task for the two exchanges and the observation; a fired token ends it with
// the cancellation error.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/keys.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace kovra::app {

struct Projects;
struct SourceContext;

inline constexpr std::string_view kEnvironmentPrepareRoute = "/v1/desktop/environment/prepare";
inline constexpr std::size_t kMaxEnvironmentFactsBytes = 32'768;
inline constexpr int kNativeCodeWebVersion = 3;

inline constexpr std::string_view kEnvironmentWithoutProjectSpace =
    "Kovra requested environment facts but Project Space is unavailable";
inline constexpr std::string_view kEnvironmentLimitsUnsupported = "Environment limits unsupported";
inline constexpr std::string_view kEnvironmentOperationListMissing =
    "Server environment operation list missing";
inline constexpr std::string_view kEnvironmentOperationInvalid = "Server environment operation invalid";
inline constexpr std::string_view kEnvironmentReadOutsideInventory =
    "Server environment read outside captured inventory";
inline constexpr std::string_view kEnvironmentWorkerFailed = "Environment observation worker failed";
inline constexpr std::string_view kEnvironmentFactsIntegrity = "Kovra environment facts integrity failed";

// What the turn has at this point. `context` is null when no Project Space is open; `progress`
// receives "environment_read" and "environment_ready".
struct EnvironmentTurn {
  const api::ApiClient& client;
  const api::RequestKeys& keys;
  const core::CancellationToken& cancel;
  std::string_view origin;  // the admission's server origin
  const SourceContext* context = nullptr;
  Projects& projects;
  std::function<void(std::string_view stage)> progress;
  const core::Clock& clock = core::system_clock();
};

// The texts of a ticket's "probes" or "reads" list, in order.
std::expected<std::vector<std::string>, core::ApiError> read_environment_operations(const core::Json& value);

// The request copy the service sees in both environment posts: the prepared request without
// "environment_context", keys wiped, "api_key" "", and no raw files, images or user references.
core::Json environment_request_copy(const core::Json& prepared);

// Removes "environment_context" from the prepared request, then runs the phase; on success the
// request carries the facts the service signed, or none after a skip answer.
std::expected<void, core::ApiError> prepare_environment_facts(const EnvironmentTurn& turn,
                                                              core::Json& prepared);

}  // namespace kovra::app
